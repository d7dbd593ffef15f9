// Reads one decimal text per line and prints what strconv.ParseFloat(s, 64)
// makes of it: "ok" and the bits in hexadecimal, "range" for a value out of
// range, or "syntax".
package main

import (
	"bufio"
	"errors"
	"fmt"
	"math"
	"os"
	"strconv"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f, err := strconv.ParseFloat(in.Text(), 64)
		switch {
		case err == nil:
			fmt.Fprintf(out, "ok %016x\n", math.Float64bits(f))
		case errors.Is(err, strconv.ErrRange):
			fmt.Fprintln(out, "range")
		default:
			fmt.Fprintln(out, "syntax")
		}
	}
}
