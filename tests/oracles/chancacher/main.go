// The oracle of the multiplexer's cache files, on the independent entry
// model of ../entry: the spill files of the queue cache (streams of
// interface values) and the tag cache (one map), with encoding/gob.
//
//	oracle write FILE CUT < values.json   one stream of the values; then the
//	                                      last CUT bytes are cut off
//	oracle read FILE...                   each file's values, one line each
//	oracle tagcache-write FILE BITS name=number...
//	                                      the map, numbers as EntryTag (BITS
//	                                      16) or as uint32 (BITS 32)
//	oracle tagcache-read FILE             "name=number" lines in name order,
//	                                      or "error: TEXT"
//
// A value is {"e": entry} or {"l": [entry, ...]}, an entry
// {"sec":S,"nsec":N,"src":"hex","tag":T,"data":"hex","evs":[{"name":..,"type":C,"data":"hex"}]}.
// `read` prints each value in a canonical line form (see canon) and, when a
// file does not decode to its end, a line "error: TEXT".
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strconv"
	"strings"

	"tarnisol/oracles/entry/entry"
)

type evDesc struct {
	Name string `json:"name"`
	Type uint8  `json:"type"`
	Data string `json:"data"`
}

type entryDesc struct {
	Sec  int64    `json:"sec"`
	Nsec int64    `json:"nsec"`
	Src  string   `json:"src"`
	Tag  uint16   `json:"tag"`
	Data string   `json:"data"`
	Evs  []evDesc `json:"evs"`
}

type valueDesc struct {
	E *entryDesc  `json:"e"`
	L []entryDesc `json:"l"`
}

func unhex(s string) []byte {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return b
}

func toEntry(d entryDesc) *entry.Entry {
	e := &entry.Entry{TS: entry.Timestamp{Sec: d.Sec, Nsec: d.Nsec}, Tag: entry.EntryTag(d.Tag)}
	if d.Data != "" {
		e.Data = unhex(d.Data)
	}
	if d.Src != "" {
		e.SRC = net.IP(unhex(d.Src))
	}
	var evs []entry.EnumeratedValue
	for _, ev := range d.Evs {
		evs = append(evs, entry.EnumeratedValue{Name: ev.Name, Value: entry.NewData(ev.Type, unhex(ev.Data))})
	}
	e.EVB = entry.NewBlock(evs)
	return e
}

// canonEntry: sec/nsec/src/tag/data/name=type:data,...
func canonEntry(e *entry.Entry) string {
	if e == nil {
		return "nil"
	}
	var evs []string
	for _, ev := range e.EVB.Values() {
		evs = append(evs, ev.Name+"="+strconv.Itoa(int(ev.Value.Code()))+":"+hex.EncodeToString(ev.Value.Bytes()))
	}
	return fmt.Sprintf("%d/%d/%s/%d/%s/%s", e.TS.Sec, e.TS.Nsec, hex.EncodeToString(e.SRC), e.Tag,
		hex.EncodeToString(e.Data), strings.Join(evs, ","))
}

func canon(v interface{}) string {
	switch x := v.(type) {
	case *entry.Entry:
		return "e " + canonEntry(x)
	case []*entry.Entry:
		var parts []string
		for _, e := range x {
			parts = append(parts, canonEntry(e))
		}
		return "l [" + strings.Join(parts, " | ") + "]"
	default:
		return fmt.Sprintf("? %T", v)
	}
}

func write(path string, cut int64) error {
	var values []valueDesc
	if err := json.NewDecoder(os.Stdin).Decode(&values); err != nil {
		return err
	}
	f, err := os.Create(path)
	if err != nil {
		return err
	}
	enc := gob.NewEncoder(f)
	for _, d := range values {
		var v interface{}
		if d.E != nil {
			v = toEntry(*d.E)
		} else {
			list := []*entry.Entry{}
			for _, e := range d.L {
				list = append(list, toEntry(e))
			}
			v = list
		}
		if err := enc.Encode(&v); err != nil {
			return err
		}
	}
	size, err := f.Seek(0, io.SeekCurrent)
	if err != nil {
		return err
	}
	if cut > 0 {
		if err := f.Truncate(size - cut); err != nil {
			return err
		}
	}
	return f.Close()
}

func read(path string, out *bufio.Writer) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	dec := gob.NewDecoder(f)
	for {
		var v interface{}
		if err := dec.Decode(&v); err != nil {
			if err != io.EOF {
				fmt.Fprintf(out, "error: %v\n", err)
			}
			return nil
		}
		fmt.Fprintln(out, canon(v))
	}
}

func tagcacheWrite(path string, bits string, pairs []string) error {
	m16 := map[string]entry.EntryTag{}
	m32 := map[string]uint32{}
	for _, p := range pairs {
		kv := strings.SplitN(p, "=", 2)
		n, err := strconv.ParseUint(kv[1], 10, 32)
		if err != nil {
			return err
		}
		m16[kv[0]] = entry.EntryTag(n)
		m32[kv[0]] = uint32(n)
	}
	f, err := os.Create(path)
	if err != nil {
		return err
	}
	if bits == "32" {
		err = gob.NewEncoder(f).Encode(m32)
	} else {
		err = gob.NewEncoder(f).Encode(m16)
	}
	if err != nil {
		return err
	}
	return f.Close()
}

func tagcacheRead(path string) {
	f, err := os.Open(path)
	if err != nil {
		fmt.Printf("error: %v\n", err)
		return
	}
	defer f.Close()
	var m map[string]entry.EntryTag
	if err := gob.NewDecoder(f).Decode(&m); err != nil {
		fmt.Printf("error: %v\n", err)
		return
	}
	var names []string
	for k := range m {
		names = append(names, k)
	}
	sort.Strings(names)
	for _, k := range names {
		fmt.Printf("%s=%d\n", k, m[k])
	}
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: oracle write FILE CUT | read FILE...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "write":
		cut, _ := strconv.ParseInt(os.Args[3], 10, 64)
		if err := write(os.Args[2], cut); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case "tagcache-write":
		if err := tagcacheWrite(os.Args[2], os.Args[3], os.Args[4:]); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case "tagcache-read":
		tagcacheRead(os.Args[2])
	case "read":
		out := bufio.NewWriter(os.Stdout)
		for _, p := range os.Args[2:] {
			if err := read(p, out); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
		}
		out.Flush()
	}
}
