module logoracle

go 1.19
