// The Go side of the queue benchmark: the same hand-offs on channels.
//
//	go_chan buffered N   4 producers send N values in all to one consumer
//	                     over a channel of capacity 128
//	go_chan pingpong N   N round trips between two goroutines over two
//	                     unbuffered channels
//
// Prints "<name> <hand-offs> <seconds> <hand-offs per second>"; a round trip
// counts as two hand-offs.
package main

import (
	"fmt"
	"os"
	"strconv"
	"sync"
	"time"
)

const producers = 4
const capacity = 128

func buffered(n int) (int, time.Duration) {
	ch := make(chan int, capacity)
	var wg sync.WaitGroup
	start := time.Now()
	for p := 0; p < producers; p++ {
		wg.Add(1)
		go func(k int) {
			defer wg.Done()
			for i := 0; i < k; i++ {
				ch <- i
			}
		}(n / producers)
	}
	go func() { wg.Wait(); close(ch) }()
	got := 0
	for range ch {
		got++
	}
	return got, time.Since(start)
}

func pingpong(n int) (int, time.Duration) {
	ping, pong := make(chan int), make(chan int)
	go func() {
		for v := range ping {
			pong <- v
		}
		close(pong)
	}()
	start := time.Now()
	for i := 0; i < n; i++ {
		ping <- i
		<-pong
	}
	close(ping)
	return 2 * n, time.Since(start)
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: go_chan buffered|pingpong N")
		os.Exit(2)
	}
	n, err := strconv.Atoi(os.Args[2])
	if err != nil || n <= 0 {
		fmt.Fprintln(os.Stderr, "bad count")
		os.Exit(2)
	}
	var moved int
	var d time.Duration
	switch os.Args[1] {
	case "buffered":
		moved, d = buffered(n)
	case "pingpong":
		moved, d = pingpong(n)
	default:
		fmt.Fprintln(os.Stderr, "unknown case")
		os.Exit(2)
	}
	fmt.Printf("%s %d %.3f %.0f\n", os.Args[1], moved, d.Seconds(), float64(moved)/d.Seconds())
}
