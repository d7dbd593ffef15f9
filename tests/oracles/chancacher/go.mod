module tarnisol/oracles/chancacher

go 1.19

require tarnisol/oracles/entry v0.0.0

replace tarnisol/oracles/entry => ../entry
