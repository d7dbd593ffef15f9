module scanoracle

go 1.19
