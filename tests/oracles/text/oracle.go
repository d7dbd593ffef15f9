// Command oracletext prints the platform's own results for the inputs in a
// cases file, one result per line, for the comparison test beside it.
//
//	oracletext cases.txt
//
// Every output line is "<section> <key>\t<result>"; bytes below 0x20, 0x7f
// and the backslash are written as \xHH so each result stays on its line.
package main

import (
	"bufio"
	"encoding/hex"
	"errors"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode"
	"unicode/utf8"
)

var out *bufio.Writer

func esc(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c < 0x20 || c == 0x7f || c == '\\' {
			fmt.Fprintf(&b, "\\x%02x", c)
		} else {
			b.WriteByte(c)
		}
	}
	return b.String()
}

func emit(section, key, result string) {
	out.WriteString(section + " " + esc(key) + "\t" + esc(result) + "\n")
}

func unescape(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] == '\\' && i+1 < len(s) {
			if s[i+1] == '\\' {
				b.WriteByte('\\')
				i++
				continue
			}
			if s[i+1] == 'x' && i+3 < len(s) {
				v, err := strconv.ParseUint(s[i+2:i+4], 16, 8)
				if err == nil {
					b.WriteByte(byte(v))
					i += 3
					continue
				}
			}
		}
		b.WriteByte(s[i])
	}
	return b.String()
}

func readCases(path string) map[string][][]string {
	data, err := os.ReadFile(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	sections := map[string][][]string{}
	cur := ""
	for _, line := range strings.Split(string(data), "\n") {
		switch {
		case strings.HasPrefix(line, "["):
			cur = strings.Trim(line, "[]")
		case strings.HasPrefix(line, "|"):
			var fields []string
			for _, f := range strings.Split(line[1:], "\t") {
				fields = append(fields, unescape(f))
			}
			sections[cur] = append(sections[cur], fields)
		}
	}
	return sections
}

func errText(err error) string {
	if err == nil {
		return "<nil>"
	}
	return err.Error()
}

func location(spec string) *time.Location {
	switch {
	case spec == "UTC":
		return time.UTC
	case spec == "Local":
		return time.Local
	case strings.HasPrefix(spec, "fixed:"):
		parts := strings.Split(spec, ":")
		off, _ := strconv.Atoi(parts[2])
		return time.FixedZone(parts[1], off)
	}
	panic("bad zone " + spec)
}

func describe(t time.Time) string {
	name, off := t.Zone()
	return fmt.Sprintf("%s loc=%s zone=%s/%d unix=%d ns=%d ymd=%d-%d-%d yday=%d wd=%d",
		t.Format(time.RFC3339Nano), t.Location().String(), name, off, t.Unix(), t.Nanosecond(),
		t.Year(), int(t.Month()), t.Day(), t.YearDay(), int(t.Weekday()))
}

func main() {
	out = bufio.NewWriterSize(os.Stdout, 1<<20)
	defer out.Flush()
	c := readCases(os.Args[1])

	// Quoting and string verbs.
	for _, s := range c["strings"] {
		emit("quote", s[0], strconv.Quote(s[0]))
		emit("quoteascii", s[0], strconv.QuoteToASCII(s[0]))
		emit("canbackquote", s[0], strconv.FormatBool(strconv.CanBackquote(s[0])))
		for _, f := range c["string_formats"] {
			emit("sfmt", f[0]+" "+s[0], fmt.Sprintf(f[0], s[0]))
		}
		emit("upper", s[0], strings.ToUpper(s[0]))
		emit("lower", s[0], strings.ToLower(s[0]))
		emit("trimspace", s[0], strings.TrimSpace(s[0]))
		emit("bytesfmt", s[0], fmt.Sprintf("%v|%x|%s|%q", []byte(s[0]), []byte(s[0]), []byte(s[0]), []byte(s[0])))
	}
	// Integers.
	for _, v := range c["int_values"] {
		n, _ := strconv.ParseInt(v[0], 10, 64)
		for _, f := range c["int_formats"] {
			emit("ifmt", f[0]+" "+v[0], fmt.Sprintf(f[0], int(n)))
		}
		emit("formatint", v[0], strconv.FormatInt(n, 2)+" "+strconv.FormatInt(n, 16)+" "+strconv.FormatInt(n, 36)+" "+strconv.Itoa(int(n)))
	}
	for _, v := range c["uint_values"] {
		n, _ := strconv.ParseUint(v[0], 10, 64)
		for _, f := range c["int_formats"] {
			emit("ufmt", f[0]+" "+v[0], fmt.Sprintf(f[0], uint(n)))
		}
		emit("formatuint", v[0], strconv.FormatUint(n, 2)+" "+strconv.FormatUint(n, 8)+" "+strconv.FormatUint(n, 36))
	}
	for _, v := range c["runes"] {
		n, _ := strconv.ParseInt(v[0], 0, 64)
		r := rune(n)
		for _, f := range c["rune_formats"] {
			emit("rfmt", f[0]+" "+v[0], fmt.Sprintf(f[0], r))
		}
		emit("quoterune", v[0], strconv.QuoteRune(r))
	}
	// Floats.
	for _, v := range c["float64_values"] {
		x, _ := strconv.ParseFloat(v[0], 64)
		for _, f := range c["float_formats"] {
			emit("ffmt", f[0]+" "+v[0], fmt.Sprintf(f[0], x))
		}
		emit("formatfloat", v[0], strconv.FormatFloat(x, 'g', -1, 64)+" "+strconv.FormatFloat(x, 'e', -1, 64)+" "+strconv.FormatFloat(x, 'f', -1, 64)+" "+strconv.FormatFloat(x, 'f', 3, 64))
	}
	for _, v := range c["float32_values"] {
		x64, _ := strconv.ParseFloat(v[0], 32)
		x := float32(x64)
		for _, f := range c["float_formats"] {
			emit("f32fmt", f[0]+" "+v[0], fmt.Sprintf(f[0], x))
		}
		emit("formatfloat32", v[0], strconv.FormatFloat(x64, 'g', -1, 32)+" "+strconv.FormatFloat(x64, 'e', -1, 32)+" "+strconv.FormatFloat(x64, 'f', -1, 32))
	}
	// Number parsing.
	for _, v := range c["parse_int_inputs"] {
		s := v[0]
		for _, b := range c["int_bases"] {
			base, _ := strconv.Atoi(b[0])
			for _, z := range c["int_bitsizes"] {
				bits, _ := strconv.Atoi(z[0])
				i, err := strconv.ParseInt(s, base, bits)
				emit("parseint", s+" "+b[0]+" "+z[0], fmt.Sprintf("%d %s", i, errText(err)))
				u, err := strconv.ParseUint(s, base, bits)
				emit("parseuint", s+" "+b[0]+" "+z[0], fmt.Sprintf("%d %s", u, errText(err)))
			}
		}
		i, err := strconv.Atoi(s)
		emit("atoi", s, fmt.Sprintf("%d %s", i, errText(err)))
	}
	for _, v := range c["parse_float_inputs"] {
		for _, bits := range []int{32, 64} {
			f, err := strconv.ParseFloat(v[0], bits)
			emit("parsefloat", fmt.Sprintf("%s %d", v[0], bits), fmt.Sprintf("%016x %s", math.Float64bits(f), errText(err)))
		}
	}
	for _, v := range c["parse_bool_inputs"] {
		b, err := strconv.ParseBool(v[0])
		emit("parsebool", v[0], fmt.Sprintf("%t %s", b, errText(err)))
	}
	// Durations.
	for _, v := range c["duration_values"] {
		n, _ := strconv.ParseInt(v[0], 10, 64)
		d := time.Duration(n)
		emit("durstring", v[0], d.String()+fmt.Sprintf(" %v %d %s", d, d, d.Round(time.Millisecond)))
		emit("durfloat", v[0], strconv.FormatFloat(d.Seconds(), 'g', -1, 64)+" "+strconv.FormatFloat(d.Minutes(), 'g', -1, 64)+" "+strconv.FormatFloat(d.Hours(), 'g', -1, 64))
	}
	for _, v := range c["duration_inputs"] {
		d, err := time.ParseDuration(v[0])
		emit("parsedur", v[0], fmt.Sprintf("%d %s", int64(d), errText(err)))
	}
	// Times.
	for _, v := range c["times"] {
		sec, _ := strconv.ParseInt(v[0], 10, 64)
		nsec, _ := strconv.ParseInt(v[1], 10, 64)
		t := time.Unix(sec, nsec).In(location(v[2]))
		key := v[0] + " " + v[1] + " " + v[2]
		for _, l := range c["layouts"] {
			emit("format", l[0]+" @ "+key, t.Format(l[0]))
		}
		emit("string", key, t.String())
		emit("describe", key, describe(t))
		b, err := t.MarshalBinary()
		emit("marshal", key, hex.EncodeToString(b)+" "+errText(err))
		if err == nil {
			var u time.Time
			err = u.UnmarshalBinary(b)
			emit("roundtrip", key, describe(u)+" "+errText(err))
		}
		emit("truncate", key, describe(t.Truncate(time.Hour))+" "+describe(t.Truncate(7*time.Second)))
		emit("adddate", key, describe(t.AddDate(0, 1, 31))+" "+describe(t.AddDate(-1, -13, 0)))
		emit("add", key, describe(t.Add(-1500*time.Millisecond))+" "+t.Sub(time.Unix(0, 0)).String())
	}
	for _, v := range c["parse_cases"] {
		var t time.Time
		var err error
		key := v[0] + " @ " + v[1]
		if len(v) > 2 {
			t, err = time.ParseInLocation(v[0], v[1], location(v[2]))
			key += " in " + v[2]
		} else {
			t, err = time.Parse(v[0], v[1])
		}
		if err != nil {
			emit("parse", key, "error "+err.Error())
		} else {
			emit("parse", key, describe(t)+" back="+t.Format(v[0]))
		}
	}
	for _, v := range c["unmarshal_cases"] {
		b, _ := hex.DecodeString(v[0])
		var t time.Time
		err := t.UnmarshalBinary(b)
		if err != nil {
			emit("unmarshal", v[0], "error "+err.Error())
		} else {
			emit("unmarshal", v[0], describe(t))
		}
	}
	// Dates that need normalising.
	for _, d := range [][]int{{2026, 13, 1}, {2026, 0, 0}, {2026, 2, 29}, {2024, 2, 29}, {1, 1, 1}, {0, 1, 1}, {-1, 12, 31}, {9999, 12, 32}, {2026, 1, -400}} {
		t := time.Date(d[0], time.Month(d[1]), d[2], 25, 61, -1, 1e9+5, time.UTC)
		emit("date", fmt.Sprint(d), describe(t))
		t = time.Date(d[0], time.Month(d[1]), d[2], 1, 30, 0, 0, time.Local)
		emit("datelocal", fmt.Sprint(d), describe(t))
	}
	// Unicode: one line per code point with any class or mapping.
	for r := rune(0); r <= unicode.MaxRune; r++ {
		line := classes(r)
		if line != "" {
			emit("rune", fmt.Sprintf("%X", r), line)
		}
	}
	for _, p := range c["fold_pairs"] {
		emit("equalfold", p[0]+" "+p[1], strconv.FormatBool(strings.EqualFold(p[0], p[1])))
	}
	for _, v := range c["utf8_inputs"] {
		s := v[0]
		var parts []string
		for rest := s; len(rest) > 0; {
			r, n := utf8.DecodeRuneInString(rest)
			parts = append(parts, fmt.Sprintf("%X/%d", r, n))
			rest = rest[n:]
		}
		r, n := utf8.DecodeLastRuneInString(s)
		r0, n0 := utf8.DecodeRuneInString(s)
		emit("utf8", s, fmt.Sprintf("%s first=%X/%d last=%X/%d count=%d valid=%t", strings.Join(parts, ","), r0, n0, r, n,
			utf8.RuneCountInString(s), utf8.ValidString(s)))
	}
	// Errors.
	base := errors.New("Config file is too large")
	wrapped := fmt.Errorf("failed to load %q %w", "/x", base)
	emit("errors", "wrap", wrapped.Error()+" "+strconv.FormatBool(errors.Is(wrapped, base))+" "+strconv.FormatBool(errors.Unwrap(wrapped) == base))
	emit("errors", "wrapv", fmt.Errorf("ctx: %v", base).Error())
	emit("errors", "nil", fmt.Sprintf("%v|%s|%d", error(nil), error(nil), error(nil)))
	emit("errors", "errverbs", fmt.Sprintf("%v|%s|%q|%x|%10v|%-6v|", base, base, errors.New("a\"b"), errors.New("hi"), errors.New("boom"), errors.New("x")))
	emit("errors", "badw", fmt.Errorf("x %w", "notanerror").Error())
	emit("errors", "nilw", fmt.Errorf("x %w", error(nil)).Error())
	// Miscellaneous verbs and operands.
	emit("misc", "missing", fmt.Sprintf("%d %d %s", 1))
	emit("misc", "extra", fmt.Sprintf("a", 1, "x"))
	emit("misc", "noverb", fmt.Sprintf("%"))
	emit("misc", "noverb2", fmt.Sprintf("%-"))
	emit("misc", "percent", fmt.Sprintf("100%% %5%|%-5%|"))
	emit("misc", "star", fmt.Sprintf("%*d|%-*d|%.*f|%*s|", 5, 1, 5, 2, 2, 3.14159, -4, "x"))
	emit("misc", "badwidth", fmt.Sprintf("%*d", "x", 1))
	emit("misc", "badprec", fmt.Sprintf("%.*d", "x", 1))
	emit("misc", "badverb", fmt.Sprintf("%z %!", 5, "s"))
	emit("misc", "unicodeverb", fmt.Sprintf("%é", 5))
	emit("misc", "bool", fmt.Sprintf("%v|%t|%5t|%-6t|%d|%s", true, false, true, false, true, true))
	emit("misc", "nil", fmt.Sprintf("%v|%d|%s", nil, nil, nil))
	emit("misc", "slice", fmt.Sprintf("%v|%d|%x|%q|%s|%5v", []int{1, 2, 3}, []int{-1, 2}, []int{10, 255}, []string{"a", "b"}, []string{"x"}, []int{7}))
	emit("misc", "emptyslice", fmt.Sprintf("%v|%v", []int{}, []string{}))
	emit("misc", "map", fmt.Sprintf("%v|%d", map[string]int{"b": 2, "a": 1}, map[int]int{3: 1, 1: 2}))
	emit("misc", "types", fmt.Sprintf("%T|%T|%T|%T|%T|%T|%T|%T|%T|%T|%T", 1, "s", 2.5, float32(1), true, uint8(1), int8(1), []int{}, []string{}, uint(1), int16(1)))
	emit("misc", "sharpv", fmt.Sprintf("%#v|%#v|%#v|%#v|%#v|%#v|%#v|%#v", "a\"b", 42, uint(42), 1.0, 1e6, true, []int{1, 2}, []string{"a"}))
	emit("misc", "plusv", fmt.Sprintf("%+v|%+v|%+v|%+v", "s", 42, 1.5, []int{-1}))
	emit("misc", "duration", fmt.Sprintf("%v|%s|%d|%q|%T|%10v|", 1500*time.Millisecond, time.Minute, time.Second, time.Hour, time.Second, time.Millisecond))
	emit("misc", "month", fmt.Sprintf("%v|%d|%s|%v|%v", time.September, time.September, time.Month(13), time.Sunday, time.Weekday(9)))
	emit("misc", "sprint", fmt.Sprint("a", 1, 2, "b", "c", 3.5, true, false))
	emit("misc", "sprint2", fmt.Sprint(1, 2)+"|"+fmt.Sprint("a", "b")+"|"+fmt.Sprint(nil, nil))
	emit("misc", "bytes", fmt.Sprintf("%v|%s|%x|%X|% x|%q|%d", []byte("hi"), []byte("hi"), []byte("hi"), []byte{0xab}, []byte{1, 2}, []byte("a\n"), []byte{1, 2}))
	emit("misc", "widthprec", fmt.Sprintf("%6.2f|%-8.3s|%08.3f|%+.1e|%x|%X|% X", 3.14159, "abcdef", -3.14159, 12345.678, -255, -255, "hi"))
	emit("misc", "hugewidth", fmt.Sprintf("%10000000000d", 1))
	type Inner struct {
		N []int
	}
	type T struct {
		A int
		B string
		C Inner
		D float64
	}
	v := T{A: 1, B: "x y", C: Inner{N: []int{2, 3}}, D: 0.5}
	emit("misc", "record", fmt.Sprintf("%v|%+v|%#v|%d|%5v", v, v, v, Inner{N: []int{4}}, Inner{N: []int{4}}))
}

// The classes and simple case mappings of one code point: "" when it has
// no class and maps to itself.
func classes(r rune) string {
	var b strings.Builder
	flag := func(ok bool, name string) {
		if ok {
			b.WriteString(name)
			b.WriteByte(' ')
		}
	}
	flag(unicode.IsLetter(r), "L")
	flag(unicode.IsMark(r), "M")
	flag(unicode.IsNumber(r), "N")
	flag(unicode.IsDigit(r), "Nd")
	flag(unicode.IsPunct(r), "P")
	flag(unicode.IsSymbol(r), "S")
	flag(unicode.IsControl(r), "Cc")
	flag(unicode.IsUpper(r), "Lu")
	flag(unicode.IsLower(r), "Ll")
	flag(unicode.IsTitle(r), "Lt")
	flag(unicode.IsPrint(r), "print")
	flag(unicode.IsGraphic(r), "graphic")
	flag(unicode.IsSpace(r), "space")
	flag(strconv.IsPrint(r), "sprint")
	up, lo, ti, fold := unicode.ToUpper(r), unicode.ToLower(r), unicode.ToTitle(r), unicode.SimpleFold(r)
	if b.Len() == 0 && up == r && lo == r && ti == r && fold == r {
		return ""
	}
	fmt.Fprintf(&b, "up=%X lo=%X ti=%X fold=%X", up, lo, ti, fold)
	return b.String()
}
