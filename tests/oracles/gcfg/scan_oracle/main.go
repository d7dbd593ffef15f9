// Reads lines "<type> <verb> <quoted text>" and prints, per line, what
// reading the text with fmt.Sscanf("%<verb>%s") into a value of that type and
// then expecting nothing else gives: "ok <value>" or "err <quoted message>".
package main

import (
	"bufio"
	"fmt"
	"io"
	"math/big"
	"os"
	"reflect"
	"strconv"
	"strings"
)

type word string

func scanFully(ptr interface{}, val string, verb byte) error {
	t := reflect.ValueOf(ptr).Elem().Type()
	var b []byte
	n, err := fmt.Sscanf(val, "%"+string(verb)+"%s", ptr, &b)
	switch {
	case n < 1 || n == 1 && err != io.EOF:
		return fmt.Errorf("failed to parse %q as %v: %v", val, t, err)
	case n > 1:
		return fmt.Errorf("failed to parse %q as %v: extra characters %q", val, t, string(b))
	}
	return nil
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		parts := strings.SplitN(in.Text(), " ", 3)
		text, err := strconv.Unquote(parts[2])
		if err != nil {
			fmt.Fprintln(out, "bad input")
			continue
		}
		verb := parts[1][0]
		var ptr interface{}
		switch parts[0] {
		case "int8":
			ptr = new(int8)
		case "int16":
			ptr = new(int16)
		case "int64":
			ptr = new(int64)
		case "uint8":
			ptr = new(uint8)
		case "uint32":
			ptr = new(uint32)
		case "float64":
			ptr = new(float64)
		case "word":
			ptr = new(word)
		case "bigint":
			ptr = new(big.Int)
		}
		if err := scanFully(ptr, text, verb); err != nil {
			fmt.Fprintf(out, "err %q\n", err.Error())
		} else if b, ok := ptr.(*big.Int); ok {
			fmt.Fprintf(out, "ok %s\n", b.String())
		} else {
			fmt.Fprintf(out, "ok %v\n", reflect.ValueOf(ptr).Elem())
		}
	}
}
