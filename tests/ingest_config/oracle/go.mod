module ingestoracle

go 1.19
