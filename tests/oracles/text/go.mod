module oracletext

go 1.19
