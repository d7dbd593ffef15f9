module tarnisol/oracle_time

go 1.19
