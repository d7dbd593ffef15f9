// Command logoracle prints the platform's own texts for the inputs of the
// structured logger's comparison test, one result per line:
//
//	logoracle cases.txt
//
// Each input line is "<section> <hex bytes>" (sections quote, upper, namechar,
// float, int, time); each output line is "<section> <hex input>\t<hex result>".
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"
)

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer f.Close()
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		line := sc.Text()
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		section, h, _ := strings.Cut(line, " ")
		in, err := hex.DecodeString(h)
		if err != nil {
			fmt.Fprintln(os.Stderr, "bad hex:", line)
			os.Exit(1)
		}
		s := string(in)
		var res string
		switch section {
		case "quote":
			res = strconv.Quote(s)
		case "upper":
			res = strings.ToUpper(s)
		case "namechar":
			// The first character outside the name rule, as %c prints it.
			res = ""
			for _, r := range s {
				if !(r >= 'A' && r <= 'Z' || r >= 'a' && r <= 'z' || r >= '0' && r <= '9' || r == '.' || r == '_' || r == '-' || r == ':') {
					res = fmt.Sprintf("name character %c is invalid", r)
					break
				}
			}
		case "float":
			v, err := strconv.ParseFloat(s, 64)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			res = fmt.Sprintf("%v", v)
		case "int":
			v, err := strconv.ParseInt(s, 10, 64)
			if err != nil {
				u, err2 := strconv.ParseUint(s, 10, 64)
				if err2 != nil {
					fmt.Fprintln(os.Stderr, err)
					os.Exit(1)
				}
				res = fmt.Sprintf("%v", u)
			} else {
				res = fmt.Sprintf("%v", v)
			}
		case "time":
			// "<unix seconds> <nanoseconds>" in the local zone.
			var sec, nsec int64
			fmt.Sscan(s, &sec, &nsec)
			t := time.Unix(sec, nsec)
			res = t.Format("2006-01-02T15:04:05.999999Z07:00") + " " + t.Format(time.RFC3339)
		default:
			fmt.Fprintln(os.Stderr, "unknown section", section)
			os.Exit(1)
		}
		fmt.Fprintf(out, "%s %s\t%s\n", section, h, hex.EncodeToString([]byte(res)))
	}
}
