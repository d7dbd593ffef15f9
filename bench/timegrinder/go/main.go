// Command anchor times the platform's regexp and time packages on the lines
// the timestamp benchmark uses, as the reference it is compared with.
//
// Each line of standard input is a question, tab-separated, \xHH-escaped:
//
//	sticky NAME PATTERN LAYOUT LINE  find the pattern, read the match with the layout
//	miss   NAME LINE PATTERN...      search every pattern in the line
//
// and each answer is "NAME NANOSECONDS-PER-OPERATION".
package main

import (
	"bufio"
	"fmt"
	"os"
	"regexp"
	"strconv"
	"strings"
	"time"
)

func unescape(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] == '\\' && i+3 < len(s) && s[i+1] == 'x' {
			if v, err := strconv.ParseUint(s[i+2:i+4], 16, 8); err == nil {
				b.WriteByte(byte(v))
				i += 3
				continue
			}
		}
		b.WriteByte(s[i])
	}
	return b.String()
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

var sink int

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	for in.Scan() {
		f := strings.Split(in.Text(), "\t")
		for i := range f {
			f[i] = unescape(f[i])
		}
		switch f[0] {
		case "sticky":
			re := regexp.MustCompile(f[2])
			layout, line := f[3], f[4]
			ns := measure(func() {
				loc := re.FindStringIndex(line)
				if loc == nil {
					return
				}
				if layout == "" {
					v, _ := strconv.ParseInt(strings.TrimSpace(line[loc[0]:loc[1]]), 10, 64)
					sink += int(v)
					return
				}
				t, err := time.ParseInLocation(layout, line[loc[0]:loc[1]], time.UTC)
				if err == nil {
					sink += t.Second()
				}
			})
			fmt.Printf("%s %.1f\n", f[1], ns)
		case "miss":
			line := f[2]
			var res []*regexp.Regexp
			for _, p := range f[3:] {
				res = append(res, regexp.MustCompile(p))
			}
			ns := measure(func() {
				for _, re := range res {
					if re.FindStringIndex(line) != nil {
						sink++
					}
				}
			})
			fmt.Printf("%s %.1f\n", f[1], ns)
		}
	}
}
