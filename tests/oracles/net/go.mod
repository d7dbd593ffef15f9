module oraclenet

go 1.19
