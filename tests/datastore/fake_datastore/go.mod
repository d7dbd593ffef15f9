module tarnisol/tests/fake_datastore

go 1.19
