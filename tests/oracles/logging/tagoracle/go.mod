module tagoracle

go 1.19
