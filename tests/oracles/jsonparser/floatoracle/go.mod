module floatoracle

go 1.19
