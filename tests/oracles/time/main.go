// Command oracletime answers questions about time layouts, zones and
// regular expressions with the platform's own packages, one answer line per
// question line read from standard input.
//
// A question is a tab-separated line whose first field names it; fields may
// hold \xHH escapes (and \\ for a backslash), answers are escaped the same
// way. Zones are "UTC", "Local" or a name of the zone database.
//
//	parse   LAYOUT VALUE ZONE      -> ok UNIX NSEC ZONENAME OFFSET LOCATION | err TEXT
//	format  UNIX NSEC ZONE LAYOUT  -> the text
//	date    Y MO D H MI S NS ZONE  -> UNIX NSEC ZONENAME OFFSET
//	adddate UNIX NSEC ZONE Y MO D  -> UNIX NSEC ZONENAME OFFSET
//	lookup  ZONE UNIX              -> ZONENAME OFFSET
//	load    NAME                   -> ok LOCATION | err TEXT
//	regex   PATTERN SUBJECT        -> START END | none
//	custom  LAYOUT REGEX RECORD NOW ZONE
//	                               -> ok DATEMISSING YEARMISSING UNIX NSEC OFFSET | none | err TEXT
//
// "custom" models a custom time format with its own pattern and layout: its
// flags from writing NOW (Unix seconds, neither in January nor on the 1st of
// a month) with the layout in UTC and reading it back; then the leftmost
// match of REGEX in RECORD read with the layout in ZONE, given today's UTC
// date when the layout has no date and its year completed when it has no
// year, as of NOW, and the match's offset.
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
		if s[i] == '\\' && i+1 < len(s) {
			if s[i+1] == '\\' {
				b.WriteByte('\\')
				i++
				continue
			}
			if s[i+1] == 'x' && i+3 < len(s) {
				if v, err := strconv.ParseUint(s[i+2:i+4], 16, 8); err == nil {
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

func escape(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c < 0x20 || c >= 0x7f || c == '\\' {
			fmt.Fprintf(&b, "\\x%02x", c)
		} else {
			b.WriteByte(c)
		}
	}
	return b.String()
}

var zones = map[string]*time.Location{}

func zone(name string) *time.Location {
	switch name {
	case "UTC":
		return time.UTC
	case "Local":
		return time.Local
	}
	if l, ok := zones[name]; ok {
		return l
	}
	l, err := time.LoadLocation(name)
	if err != nil {
		panic(err)
	}
	zones[name] = l
	return l
}

func atoi(s string) int64 {
	n, err := strconv.ParseInt(s, 10, 64)
	if err != nil {
		panic(err)
	}
	return n
}

func describe(t time.Time) string {
	name, off := t.Zone()
	return fmt.Sprintf("%d %d %s %d", t.Unix(), t.Nanosecond(), name, off)
}

var regexps = map[string]*regexp.Regexp{}

// The time that a layout without any field reads.
var zeroReference = time.Date(0, time.January, 1, 0, 0, 0, 0, time.UTC)

// A time read from a layout without date, on the UTC date of now.
func addDate(t, now time.Time) time.Time {
	u := now.UTC()
	return time.Date(u.Year(), u.Month(), u.Day(), 0, 0, 0, 0, time.UTC).Add(t.Sub(zeroReference))
}

// A year-0 time moved into now's year (in the local zone), or the year before
// when that puts it more than 25 hours after now.
func tweakYear(t, now time.Time) time.Time {
	if t.Year() != 0 {
		return t
	}
	y := now.In(time.Local).Year()
	if c := t.AddDate(y, 0, 0); c.Sub(now) <= 25*time.Hour {
		return c
	}
	return t.AddDate(y-1, 0, 0)
}

func custom(layout, pattern, record string, now time.Time, loc *time.Location) string {
	back, err := time.Parse(layout, now.UTC().Format(layout))
	if err != nil {
		return "err " + err.Error()
	}
	dateMissing := back.Year() == 0 && back.Month() == time.January && back.Day() == 1
	yearMissing := back.Year() == 0
	m := regexp.MustCompile(pattern).FindStringIndex(record)
	if m == nil {
		return "none"
	}
	t, err := time.ParseInLocation(layout, record[m[0]:m[1]], loc)
	if err != nil {
		return "err " + err.Error()
	}
	if dateMissing {
		t = addDate(t, now)
	}
	if yearMissing {
		t = tweakYear(t, now)
	}
	return fmt.Sprintf("ok %v %v %d %d %d", dateMissing, yearMissing, t.Unix(), t.Nanosecond(), m[0])
}

func answer(f []string) string {
	switch f[0] {
	case "parse":
		t, err := time.ParseInLocation(f[1], f[2], zone(f[3]))
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + describe(t) + " " + t.Location().String()
	case "format":
		return time.Unix(atoi(f[1]), atoi(f[2])).In(zone(f[3])).Format(f[4])
	case "date":
		n := make([]int, 7)
		for i := range n {
			n[i] = int(atoi(f[1+i]))
		}
		return describe(time.Date(n[0], time.Month(n[1]), n[2], n[3], n[4], n[5], n[6], zone(f[8])))
	case "adddate":
		t := time.Unix(atoi(f[1]), atoi(f[2])).In(zone(f[3]))
		return describe(t.AddDate(int(atoi(f[4])), int(atoi(f[5])), int(atoi(f[6]))))
	case "lookup":
		return describe(time.Unix(atoi(f[2]), 0).In(zone(f[1])))
	case "load":
		l, err := time.LoadLocation(f[1])
		if err != nil {
			return "err " + err.Error()
		}
		return "ok " + l.String()
	case "regex":
		re, ok := regexps[f[1]]
		if !ok {
			re = regexp.MustCompile(f[1])
			regexps[f[1]] = re
		}
		loc := re.FindStringIndex(f[2])
		if loc == nil {
			return "none"
		}
		return fmt.Sprintf("%d %d", loc[0], loc[1])
	case "custom":
		return custom(f[1], f[2], f[3], time.Unix(atoi(f[4]), 0), zone(f[5]))
	}
	panic("unknown question " + f[0])
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fields := strings.Split(in.Text(), "\t")
		for i := range fields {
			fields[i] = unescape(fields[i])
		}
		out.WriteString(escape(answer(fields)) + "\n")
	}
}
