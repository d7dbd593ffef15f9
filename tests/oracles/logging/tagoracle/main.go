// Prints the tag-name rule as computed with this toolchain's unicode tables:
// first a line "unicode <version>", then the code points refused in a tag
// as ranges "lo hi" (hex, inclusive), then "cases" and one verdict per
// sample text (hex bytes, then ok / empty / long / forbidden).
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"strings"
	"unicode"
	"unicode/utf8"
)

var refused = map[rune]bool{
	'!': true, '"': true, '$': true, '%': true, '&': true, '\'': true, '(': true,
	')': true, '*': true, ',': true, '.': true, '/': true, ':': true, ';': true,
	'<': true, '=': true, '>': true, '[': true, '\\': true, ']': true, '^': true,
	'`': true, '{': true, '|': true, '}': true, '~': true, '\u00b4': true,
	'\u2018': true, '\u2019': true, '\u201c': true, '\u201d': true,
}

func bad(r rune) bool {
	if !unicode.IsPrint(r) {
		return true
	}
	if r <= 0xff && unicode.IsControl(r) {
		return true
	}
	if unicode.IsSpace(r) {
		return true
	}
	return refused[r]
}

func verdict(s string) string {
	s = strings.TrimFunc(s, unicode.IsSpace)
	if s == "" {
		return "empty"
	}
	if len(s) > 4096 {
		return "long"
	}
	for i := 0; i < len(s); {
		r, n := utf8.DecodeRuneInString(s[i:])
		if bad(r) {
			return "forbidden"
		}
		i += n
	}
	return "ok"
}

func main() {
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	fmt.Fprintf(w, "unicode %s\n", unicode.Version)
	start := rune(-1)
	for r := rune(0); r <= 0x110000; r++ {
		b := r <= unicode.MaxRune && bad(r)
		if b && start < 0 {
			start = r
		} else if !b && start >= 0 {
			fmt.Fprintf(w, "%x %x\n", start, r-1)
			start = -1
		}
	}
	fmt.Fprintln(w, "cases")
	samples := []string{
		"default", "a\xffb", "\xff", "a\xe2\x82", "\xe2\x82\xac", "\xc0\x80", "\xed\xa0\x80x",
		"\xf4\x90\x80\x80", "\xf0\x9f\x98\x80tag", " \u00a0x\u0085 ", "x\u00a0y", "\u200b",
		"a\u00adb", "\t\n", "", strings.Repeat("é", 2048), strings.Repeat("é", 2048) + "a",
		"  " + strings.Repeat("a", 4096) + "\u3000", "tag#+?@-_", "a~b", "\u2028", "\ufeffx",
		"x\u0301", "\U0001F600", "\U000E0001", "\U000F0000", "caf\xc3\xa9\x80",
	}
	for _, s := range samples {
		fmt.Fprintf(w, "%s %s\n", hex.EncodeToString([]byte(s)), verdict(s))
	}
}
