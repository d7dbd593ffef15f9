// Command anchor times the platform's side of an ingester's start-up with
// custom time formats: compiling each format's pattern and writing the
// current time with its layout, reading it back and matching it, as the
// reference the start-up benchmark is compared with.
//
// Each line of standard input is "PATTERN<TAB>LAYOUT" (hex-encoded); the
// answer is "startup NANOSECONDS-PER-RUN" for all of them together.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"regexp"
	"strings"
	"time"
)

type format struct{ pattern, layout string }

func unhex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	return string(b)
}

// Nanoseconds per call of f, over at least 300 ms.
func measure(f func()) float64 {
	n := 1
	for {
		start := time.Now()
		for i := 0; i < n; i++ {
			f()
		}
		d := time.Since(start)
		if d > 300*time.Millisecond {
			return float64(d.Nanoseconds()) / float64(n)
		}
		n *= 2
	}
}

func main() {
	var formats []format
	sc := bufio.NewScanner(os.Stdin)
	for sc.Scan() {
		p, l, _ := strings.Cut(sc.Text(), "\t")
		formats = append(formats, format{unhex(p), unhex(l)})
	}
	run := func() {
		for _, f := range formats {
			re := regexp.MustCompile(f.pattern)
			s := time.Now().Format(f.layout)
			if _, err := time.Parse(f.layout, s); err != nil {
				panic(err)
			}
			if !re.MatchString(s) {
				panic("no match: " + f.pattern + " " + s)
			}
		}
	}
	run()
	fmt.Printf("startup %.0f\n", measure(run))
}
