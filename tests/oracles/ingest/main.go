// Oracle for the ingest links and protocol basics: Snappy framing, CRC-32C,
// the token bucket, number texts and the JSON forms of the handshake and
// state records, all by Go's own packages. Built in GOPATH mode over
// Debian's golang-github-golang-snappy-dev and golang-golang-x-time-dev.
//
//	oracle snappy-encode | snappy-decode | crc     stdin to stdout
//	oracle rate | human | state | records          line commands on stdin
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"hash/crc32"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/golang/snappy"
	"golang.org/x/time/rate"
)

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func unhex(s string) string {
	if s == "-" {
		return ""
	}
	b, err := hex.DecodeString(s)
	must(err)
	return string(b)
}

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	switch os.Args[1] {
	case "snappy-encode":
		w := snappy.NewBufferedWriter(out)
		_, err := io.Copy(w, os.Stdin)
		must(err)
		must(w.Close())
	case "snappy-decode":
		_, err := io.Copy(out, snappy.NewReader(os.Stdin))
		must(err)
	case "crc":
		b, err := io.ReadAll(os.Stdin)
		must(err)
		fmt.Fprintf(out, "%08x\n", crc32.Checksum(b, crc32.MakeTable(crc32.Castagnoli)))
	case "rate":
		rateCmds(in, out)
	case "human":
		humanCmds(in, out)
	case "state":
		stateCmds(in, out)
	case "records":
		recordCmds(in, out)
	}
}

// rate: "new LIMIT BURST", "reserve AT_NS N", "wait AT_NS N MAXWAIT_NS",
// "cancel AT_NS" (the last reservation). Times are offsets from a base.
func rateCmds(in *bufio.Scanner, out *bufio.Writer) {
	base := time.Date(2023, 1, 1, 0, 0, 0, 0, time.UTC)
	var lim *rate.Limiter
	var last *rate.Reservation
	for in.Scan() {
		f := strings.Fields(in.Text())
		num := func(i int) int64 { v, err := strconv.ParseInt(f[i], 10, 64); must(err); return v }
		switch f[0] {
		case "new":
			l, err := strconv.ParseFloat(f[1], 64)
			must(err)
			lim = rate.NewLimiter(rate.Limit(l), int(num(2)))
			// Full at the base time.
			lim.ReserveN(base, 0)
		case "reserve":
			t := base.Add(time.Duration(num(1)))
			r := lim.ReserveN(t, int(num(2)))
			last = r
			if !r.OK() {
				fmt.Fprintln(out, "refused")
			} else {
				fmt.Fprintln(out, int64(r.DelayFrom(t)))
			}
		case "wait":
			t := base.Add(time.Duration(num(1)))
			r := lim.ReserveN(t, int(num(2)))
			if !r.OK() {
				fmt.Fprintln(out, "refused")
			} else if r.DelayFrom(t) > time.Duration(num(3)) {
				r.CancelAt(t)
				fmt.Fprintln(out, "refused")
			} else {
				fmt.Fprintln(out, "ok")
			}
		case "cancel":
			last.CancelAt(base.Add(time.Duration(num(1))))
			fmt.Fprintln(out, "cancelled")
		}
	}
}

// human: "size N", "rate N NS", "line N NS", "entry N NS", "count N".
func humanCmds(in *bufio.Scanner, out *bufio.Writer) {
	for in.Scan() {
		f := strings.Fields(in.Text())
		n, err := strconv.ParseUint(f[1], 10, 64)
		must(err)
		var d time.Duration
		if len(f) > 2 {
			v, err := strconv.ParseInt(f[2], 10, 64)
			must(err)
			d = time.Duration(v)
		}
		var s string
		switch f[0] {
		case "size":
			s = humanSize(n)
		case "rate":
			r := float64(n) / d.Seconds()
			s = binTiers(uint64(r), r, "%.02f Bps", []string{"KB/s", "MB/s", "GB/s", "TB/s", "PB/s", "YB/s"})
		case "line":
			bits := n * 8
			r := float64(bits) / d.Seconds()
			t := uint64(r)
			if t < 1024 {
				s = fmt.Sprintf("%d bps", t)
			} else {
				s = binTiers(t, r, "", []string{"Kb/s", "Mb/s", "Gb/s", "Tb/s", "Pb/s", "Yb/s"})
			}
		case "entry":
			r := float64(n) * 1e9 / float64(d)
			s = decTiers(r, []string{"E/s", "KE/s", "ME/s", "BE/s", "QE/s", "YE/s"})
		case "count":
			s = decTiers(float64(n), []string{"", "K", "M", "B", "Q", "Y"})
		}
		fmt.Fprintln(out, s)
	}
}

func humanSize(n uint64) string {
	if n < 1024 {
		return fmt.Sprintf("%d B", n)
	}
	return binTiers(n, float64(n), "", []string{"KB", "MB", "GB", "TB", "PB", "YB"})
}

func binTiers(t uint64, r float64, first string, units []string) string {
	if t < 1024 && first != "" {
		return fmt.Sprintf(first, r)
	}
	bound := uint64(1 << 20)
	div := float64(1 << 10)
	for i, u := range units {
		if i == len(units)-1 || t <= bound {
			return fmt.Sprintf("%.02f %s", r/div, u)
		}
		bound <<= 10
		div *= 1024
	}
	return ""
}

func decTiers(r float64, units []string) string {
	if r < 1000 {
		return strings.TrimSpace(fmt.Sprintf("%.02f %s", r, units[0]))
	}
	bound := 1e6
	div := 1e3
	for i, u := range units[1:] {
		if i == len(units)-2 || r <= bound {
			return fmt.Sprintf("%.02f %s", r/div, u)
		}
		bound *= 1000
		div *= 1000
	}
	return ""
}

// A mirror of the ingester state record.
type IngesterState struct {
	UUID          string
	Name          string
	Version       string
	Label         string
	IP            net.IP
	Hostname      string
	Entries       uint64
	Size          uint64
	Uptime        time.Duration
	Tags          []string
	CacheState    string
	CacheSize     uint64
	LastSeen      time.Time
	Children      map[string]IngesterState
	Configuration json.RawMessage `json:",omitempty"`
	Metadata      json.RawMessage `json:",omitempty"`
}

func (s IngesterState) MarshalJSON() ([]byte, error) {
	type plain IngesterState
	p := plain(s)
	if p.Tags == nil {
		p.Tags = []string{}
	}
	if p.Children == nil {
		p.Children = map[string]IngesterState{}
	}
	return json.Marshal(p)
}

// state: a record as lines "FIELD HEX" ("-" for empty), "child HEXNAME" ...
// "end" for nested records, "done" to print its JSON (hex) and the size an
// encoder gives it ("error" when it cannot be encoded).
func stateCmds(in *bufio.Scanner, out *bufio.Writer) {
	var read func() (IngesterState, bool)
	read = func() (IngesterState, bool) {
		var s IngesterState
		for in.Scan() {
			f := strings.Fields(in.Text())
			if len(f) == 0 {
				continue
			}
			switch f[0] {
			case "end", "done":
				return s, true
			case "UUID":
				s.UUID = unhex(f[1])
			case "Name":
				s.Name = unhex(f[1])
			case "Version":
				s.Version = unhex(f[1])
			case "Label":
				s.Label = unhex(f[1])
			case "IP":
				s.IP = net.ParseIP(unhex(f[1]))
			case "IP4":
				s.IP = net.ParseIP(unhex(f[1])).To4()
			case "Hostname":
				s.Hostname = unhex(f[1])
			case "Entries":
				s.Entries, _ = strconv.ParseUint(f[1], 10, 64)
			case "Size":
				s.Size, _ = strconv.ParseUint(f[1], 10, 64)
			case "Uptime":
				v, _ := strconv.ParseInt(f[1], 10, 64)
				s.Uptime = time.Duration(v)
			case "Tag":
				s.Tags = append(s.Tags, unhex(f[1]))
			case "CacheState":
				s.CacheState = unhex(f[1])
			case "CacheSize":
				s.CacheSize, _ = strconv.ParseUint(f[1], 10, 64)
			case "LastSeen": // unix seconds, nanoseconds, zone name
				sec, _ := strconv.ParseInt(f[1], 10, 64)
				nsec, _ := strconv.ParseInt(f[2], 10, 64)
				loc, err := time.LoadLocation(f[3])
				must(err)
				s.LastSeen = time.Unix(sec, nsec).In(loc)
			case "Configuration":
				s.Configuration = json.RawMessage(unhex(f[1]))
			case "Metadata":
				s.Metadata = json.RawMessage(unhex(f[1]))
			case "child":
				if s.Children == nil {
					s.Children = map[string]IngesterState{}
				}
				name := unhex(f[1])
				c, _ := read()
				s.Children[name] = c
			}
		}
		return s, false
	}
	for {
		s, ok := read()
		if !ok {
			return
		}
		b, err := json.Marshal(s)
		if err != nil {
			fmt.Fprintln(out, "error")
		} else {
			var sb strings.Builder
			must(json.NewEncoder(&sb).Encode(s))
			fmt.Fprintln(out, hex.EncodeToString(b), sb.Len())
		}
		out.Flush()
	}
}

type StateResponse struct {
	ID   uint32
	Info string
}
type TagRequest struct {
	Count uint32
	Tags  []string
}
type TagResponse struct {
	Count uint32
	Tags  map[string]uint16
}

// records: "state ID HEXINFO", "tagreq COUNT HEXTAG...", "tagresp COUNT
// [HEXNAME=NUM...]" ("nil" for no map) print the JSON (hex).
func recordCmds(in *bufio.Scanner, out *bufio.Writer) {
	for in.Scan() {
		f := strings.Fields(in.Text())
		n, _ := strconv.ParseUint(f[1], 10, 32)
		var v interface{}
		switch f[0] {
		case "state":
			v = StateResponse{uint32(n), unhex(f[2])}
		case "tagreq":
			r := TagRequest{Count: uint32(n)}
			for _, t := range f[2:] {
				r.Tags = append(r.Tags, unhex(t))
			}
			v = r
		case "tagresp":
			r := TagResponse{Count: uint32(n)}
			if len(f) < 3 || f[2] != "nil" {
				r.Tags = map[string]uint16{}
				for _, kv := range f[2:] {
					p := strings.SplitN(kv, "=", 2)
					x, _ := strconv.ParseUint(p[1], 10, 16)
					r.Tags[unhex(p[0])] = uint16(x)
				}
			}
			v = r
		}
		b, err := json.Marshal(v)
		must(err)
		fmt.Fprintln(out, hex.EncodeToString(b))
	}
}
