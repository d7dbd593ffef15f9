// Command oracleprocessors matches the texts of a cases file against two
// patterns with Go's regexp and prints one line per case, for the test
// beside it:
//
//	oracleprocessors cases.txt HEADER-PATTERN MESSAGE-PATTERN
//
// A line is "!" when the text does not match, otherwise the eight groups
// separated by tabs, each "-" (no part in the match) or "=" and its text,
// with the cases file's escapes (\t \n \r \v \\ \xHH for other bytes below
// 0x20).
package main

import (
	"bufio"
	"fmt"
	"os"
	"regexp"
	"strconv"
	"strings"
)

func unescape(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] != '\\' || i+1 == len(s) {
			b.WriteByte(s[i])
			continue
		}
		i++
		switch s[i] {
		case 't':
			b.WriteByte('\t')
		case 'n':
			b.WriteByte('\n')
		case 'r':
			b.WriteByte('\r')
		case 'v':
			b.WriteByte('\v')
		case 'x':
			v, _ := strconv.ParseUint(s[i+1:i+3], 16, 8)
			b.WriteByte(byte(v))
			i += 2
		default:
			b.WriteByte(s[i])
		}
	}
	return b.String()
}

func escape(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		switch c := s[i]; {
		case c == '\t':
			b.WriteString(`\t`)
		case c == '\n':
			b.WriteString(`\n`)
		case c == '\r':
			b.WriteString(`\r`)
		case c == '\v':
			b.WriteString(`\v`)
		case c == '\\':
			b.WriteString(`\\`)
		case c < 0x20:
			fmt.Fprintf(&b, `\x%02x`, c)
		default:
			b.WriteByte(c)
		}
	}
	return b.String()
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: oracleprocessors cases.txt HEADER MESSAGE")
		os.Exit(2)
	}
	patterns := map[string]*regexp.Regexp{
		"header":  regexp.MustCompile(os.Args[2]),
		"message": regexp.MustCompile(os.Args[3]),
	}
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
		if line == "" || line[0] == '#' {
			continue
		}
		fields := strings.Split(line, "\t")
		re := patterns[fields[0]]
		text := unescape(fields[1])
		m := re.FindStringSubmatchIndex(text)
		if m == nil {
			fmt.Fprintln(out, "!")
			continue
		}
		groups := make([]string, 0, 8)
		for g := 1; g < len(m)/2; g++ {
			if m[2*g] < 0 {
				groups = append(groups, "-")
			} else {
				groups = append(groups, "="+escape(text[m[2*g]:m[2*g+1]]))
			}
		}
		fmt.Fprintln(out, strings.Join(groups, "\t"))
	}
}
