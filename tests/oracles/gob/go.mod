module tarnisol/oracles/gob

go 1.19
