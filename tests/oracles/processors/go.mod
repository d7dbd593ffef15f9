module oracleprocessors

go 1.19
