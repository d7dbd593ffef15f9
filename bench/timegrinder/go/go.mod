module tarnisol/bench_timegrinder

go 1.19
