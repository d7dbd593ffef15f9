// The oracle of the entry model (package entry beside this file).
//
// It reads commands from standard input, one per line ("command<TAB>argument")
// and answers each with one line: "OK<TAB>" or "ERR<TAB>" followed by a JSON
// value (a string for texts and errors). Records travel in a description
// form that both sides build without the other's code:
//   entry: {"sec":S,"nsec":N,"src":"hex","tag":T,"data":"hex"|null,"evs":[ev...]|null}
//   ev:    {"name":"...","type":C,"data":"hex"|null}
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"net"
	"os"
	"strconv"
	"strings"

	. "tarnisol/oracles/entry/entry"
)

// ---- descriptions ----

type evDesc struct {
	Name string  `json:"name"`
	Type uint8   `json:"type"`
	Data *string `json:"data"`
}

type entryDesc struct {
	Sec  int64    `json:"sec"`
	Nsec int64    `json:"nsec"`
	Src  string   `json:"src"`
	Tag  uint16   `json:"tag"`
	Data *string  `json:"data"`
	Evs  []evDesc `json:"evs"`
}

func unhex(s *string) []byte {
	if s == nil {
		return nil
	}
	b, err := hex.DecodeString(*s)
	if err != nil {
		panic(err)
	}
	if b == nil {
		b = []byte{}
	}
	return b
}

func hexOf(b []byte) *string {
	if b == nil {
		return nil
	}
	s := hex.EncodeToString(b)
	return &s
}

func toEV(d evDesc) EnumeratedValue {
	return EnumeratedValue{Name: d.Name, Value: NewData(d.Type, unhex(d.Data))}
}

func fromEV(ev EnumeratedValue) evDesc {
	return evDesc{Name: ev.Name, Type: ev.Value.Code(), Data: hexOf(ev.Value.Bytes())}
}

func toEntry(d entryDesc) *Entry {
	e := &Entry{TS: Timestamp{Sec: d.Sec, Nsec: d.Nsec}, Tag: EntryTag(d.Tag), Data: unhex(d.Data)}
	if d.Src != "" {
		e.SRC = net.IP(unhex(&d.Src))
	}
	var evs []EnumeratedValue
	for _, ev := range d.Evs {
		evs = append(evs, toEV(ev))
	}
	e.EVB = NewBlock(evs)
	return e
}

func fromEntry(e *Entry) entryDesc {
	d := entryDesc{Sec: e.TS.Sec, Nsec: e.TS.Nsec, Src: hex.EncodeToString(e.SRC), Tag: uint16(e.Tag), Data: hexOf(e.Data)}
	for _, ev := range e.EVB.Values() {
		d.Evs = append(d.Evs, fromEV(ev))
	}
	return d
}

// ---- commands ----

func text(s string) string {
	b, _ := json.Marshal(s)
	return string(b)
}

func run(cmd, arg string) (string, error) {
	switch cmd {
	case "json-entry":
		var d entryDesc
		must(json.Unmarshal([]byte(arg), &d))
		b, err := json.Marshal(toEntry(d))
		return string(b), err
	case "unjson-entry":
		var e Entry
		if err := json.Unmarshal([]byte(arg), &e); err != nil {
			return "", err
		}
		b, _ := json.Marshal(fromEntry(&e))
		return string(b), nil
	case "json-ev":
		var d evDesc
		must(json.Unmarshal([]byte(arg), &d))
		b, err := json.Marshal(toEV(d))
		return string(b), err
	case "json-block":
		var ds []evDesc
		must(json.Unmarshal([]byte(arg), &ds))
		var evs []EnumeratedValue
		for _, d := range ds {
			evs = append(evs, toEV(d))
		}
		eb := NewBlock(evs)
		b, err := json.Marshal(eb)
		return string(b), err
	case "unjson-block":
		var eb EVBlock
		if err := eb.UnmarshalJSON([]byte(arg)); err != nil {
			return "", err
		}
		out := []evDesc{}
		for _, ev := range eb.Values() {
			out = append(out, fromEV(ev))
		}
		b, _ := json.Marshal(out)
		return string(b), nil
	case "text-ev":
		var d evDesc
		must(json.Unmarshal([]byte(arg), &d))
		return text(hex.EncodeToString([]byte(toEV(d).Value.String()))), nil
	case "gob-encode":
		// A list of values, each an entry (*entry.Entry) or a list of entries
		// ([]*entry.Entry), written one after another as interface values.
		var vals []json.RawMessage
		must(json.Unmarshal([]byte(arg), &vals))
		var buf bytes.Buffer
		enc := gob.NewEncoder(&buf)
		for _, raw := range vals {
			var v interface{}
			if raw[0] == '[' {
				var ds []entryDesc
				must(json.Unmarshal(raw, &ds))
				list := []*Entry{}
				for _, d := range ds {
					list = append(list, toEntry(d))
				}
				v = list
			} else {
				var d entryDesc
				must(json.Unmarshal(raw, &d))
				v = toEntry(d)
			}
			if err := enc.Encode(&v); err != nil {
				return "", err
			}
		}
		return text(hex.EncodeToString(buf.Bytes())), nil
	case "gob-decode":
		raw, err := hex.DecodeString(arg)
		must(err)
		dec := gob.NewDecoder(bytes.NewReader(raw))
		var out []interface{}
		for {
			var v interface{}
			if err := dec.Decode(&v); err != nil {
				if err.Error() == "EOF" {
					break
				}
				return "", err
			}
			switch x := v.(type) {
			case *Entry:
				out = append(out, fromEntry(x))
			case []*Entry:
				ds := []entryDesc{}
				for _, e := range x {
					ds = append(ds, fromEntry(e))
				}
				out = append(out, ds)
			default:
				return "", fmt.Errorf("unexpected %T", v)
			}
		}
		b, _ := json.Marshal(out)
		return string(b), nil
	case "ts":
		// sec nsec hex(layout): String, MarshalText, MarshalJSON, Format.
		f := strings.Fields(arg)
		sec, _ := strconv.ParseInt(f[0], 10, 64)
		nsec, _ := strconv.ParseInt(f[1], 10, 64)
		layout, _ := hex.DecodeString(f[2])
		t := Timestamp{Sec: sec, Nsec: nsec}
		res := map[string]interface{}{"string": t.String(), "format": t.Format(string(layout))}
		if b, err := t.MarshalText(); err != nil {
			res["textErr"] = err.Error()
		} else {
			res["text"] = string(b)
		}
		if b, err := t.MarshalJSON(); err != nil {
			res["jsonErr"] = err.Error()
		} else {
			res["json"] = string(b)
		}
		b, _ := json.Marshal(res)
		return string(b), nil
	case "unts-text", "unts-json":
		in, _ := hex.DecodeString(arg)
		t := Timestamp{Sec: 42, Nsec: 7}
		var err error
		if cmd == "unts-text" {
			err = t.UnmarshalText(in)
		} else {
			err = t.UnmarshalJSON(in)
		}
		if err != nil {
			return "", err
		}
		return fmt.Sprintf("[%d,%d]", t.Sec, t.Nsec), nil
	case "json-str":
		in, _ := hex.DecodeString(arg)
		b, err := json.Marshal(string(in))
		return string(b), err
	case "json-f64", "json-f32":
		bits, _ := strconv.ParseUint(arg, 16, 64)
		var b []byte
		var err error
		if cmd == "json-f64" {
			b, err = json.Marshal(math.Float64frombits(bits))
		} else {
			b, err = json.Marshal(math.Float32frombits(uint32(bits)))
		}
		return string(b), err
	case "json-map":
		var m map[string]string
		must(json.Unmarshal([]byte(arg), &m))
		b, err := json.Marshal(m)
		return string(b), err
	}
	return "", fmt.Errorf("unknown command %q", cmd)
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	out := bufio.NewWriter(os.Stdout)
	for in.Scan() {
		line := in.Text()
		cmd, arg, _ := strings.Cut(line, "\t")
		res, err := run(cmd, arg)
		if err != nil {
			fmt.Fprintf(out, "ERR\t%s\n", text(err.Error()))
		} else {
			fmt.Fprintf(out, "OK\t%s\n", res)
		}
		out.Flush()
	}
}
