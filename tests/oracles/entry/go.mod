module tarnisol/oracles/entry

go 1.19
