module chancacherbench

go 1.19

require tarnisol/oracles/entry v0.0.0

replace tarnisol/oracles/entry => ../../../tests/oracles/entry
