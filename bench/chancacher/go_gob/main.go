// The anchor of the spill benchmark: encoding/gob writing N entries of 100
// data bytes to a file as interface values, one write per value, and reading
// them back, on the same entry model as the cache files' oracle.
//
//	go_gob N DIR
//
// Prints "spill <N> <seconds> <entries per second>" and the same for
// "replay".
package main

import (
	"encoding/gob"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"

	"tarnisol/oracles/entry/entry"
)

func makeEntry(i int) *entry.Entry {
	data := []byte(fmt.Sprintf("entry %d ", i) + strings.Repeat("x", 100))[:100]
	return &entry.Entry{
		TS:   entry.Timestamp{Sec: 63850000000 + int64(i), Nsec: int64(i % 1000000000)},
		SRC:  net.IPv4(10, 0, byte(i>>8), byte(i)).To4(),
		Tag:  entry.EntryTag(i % 16),
		Data: data,
	}
}

func report(name string, n int, d time.Duration) {
	fmt.Printf("%s %d %.6f %d\n", name, n, d.Seconds(), int64(float64(n)/d.Seconds()))
}

func main() {
	n, _ := strconv.Atoi(os.Args[1])
	path := filepath.Join(os.Args[2], "cache_go")
	entries := make([]interface{}, n)
	for i := range entries {
		entries[i] = makeEntry(i)
	}
	f, err := os.Create(path)
	if err != nil {
		panic(err)
	}
	start := time.Now()
	enc := gob.NewEncoder(f)
	for i := range entries {
		if err := enc.Encode(&entries[i]); err != nil {
			panic(err)
		}
	}
	report("spill", n, time.Since(start))
	f.Close()

	f, err = os.Open(path)
	if err != nil {
		panic(err)
	}
	start = time.Now()
	dec := gob.NewDecoder(f)
	got := 0
	for ; got < n; got++ {
		var v interface{}
		if err := dec.Decode(&v); err != nil {
			panic(err)
		}
	}
	report("replay", got, time.Since(start))
	f.Close()
	os.Remove(path)
}
