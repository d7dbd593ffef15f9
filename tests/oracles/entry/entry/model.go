// Package entry is an independent model of the ingest entry records,
// written with the standard library only: the timestamp with its binary,
// text and JSON forms, enumerated values and their block with the block's
// binary form as its gob hooks, and the entry record with its five members,
// registered with encoding/gob under the names the cache files carry.
package entry

import (
	"bytes"
	"encoding/binary"
	"encoding/gob"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"net"
	"strconv"
	"time"
)

const unixToInternal = 62135596800

type Timestamp struct {
	Sec  int64
	Nsec int64
}

func FromStandard(t time.Time) Timestamp {
	if t.IsZero() {
		return Timestamp{}
	}
	return Timestamp{Sec: t.Unix() + unixToInternal, Nsec: int64(t.Nanosecond())}
}

func (t Timestamp) StandardTime() time.Time {
	if t.Sec == 0 && t.Nsec == 0 {
		return time.Time{}
	}
	return time.Unix(t.Sec-unixToInternal, t.Nsec)
}

func (t Timestamp) String() string { return t.StandardTime().UTC().Format(time.RFC3339Nano) }
func (t Timestamp) Format(layout string) string { return t.StandardTime().Format(layout) }

func (t Timestamp) MarshalBinary() ([]byte, error) {
	b := make([]byte, 12)
	binary.LittleEndian.PutUint64(b, uint64(t.Sec))
	binary.LittleEndian.PutUint32(b[8:], uint32(t.Nsec))
	return b, nil
}

func (t *Timestamp) UnmarshalBinary(b []byte) error {
	if len(b) < 12 {
		return errors.New("byte slice size invalid")
	}
	t.Sec = int64(binary.LittleEndian.Uint64(b))
	t.Nsec = int64(binary.LittleEndian.Uint32(b[8:]))
	return nil
}

func (t Timestamp) MarshalJSON() ([]byte, error) { return t.StandardTime().MarshalJSON() }
func (t Timestamp) MarshalText() ([]byte, error) { return t.StandardTime().MarshalText() }

func (t *Timestamp) UnmarshalJSON(b []byte) error {
	var st time.Time
	if err := st.UnmarshalJSON(b); err != nil {
		return err
	}
	*t = FromStandard(st)
	return nil
}

func (t *Timestamp) UnmarshalText(b []byte) error {
	var st time.Time
	if err := st.UnmarshalText(b); err != nil {
		return err
	}
	*t = FromStandard(st)
	return nil
}

type EnumeratedData struct {
	data   []byte
	evtype uint8
}

func fixed(d []byte, n int) bool { return len(d) == n }

func (ed EnumeratedData) Interface() interface{} {
	d := ed.data
	switch ed.evtype {
	case 1:
		return d
	case 2:
		return len(d) == 1 && d[0] != 0
	case 3:
		if fixed(d, 1) {
			return d[0]
		}
		return uint8(0)
	case 4:
		if fixed(d, 1) {
			return int8(d[0])
		}
		return int8(0)
	case 5:
		if fixed(d, 2) {
			return int16(binary.LittleEndian.Uint16(d))
		}
		return int16(0)
	case 6:
		if fixed(d, 2) {
			return binary.LittleEndian.Uint16(d)
		}
		return uint16(0)
	case 7:
		if fixed(d, 4) {
			return int32(binary.LittleEndian.Uint32(d))
		}
		return int32(0)
	case 8:
		if fixed(d, 4) {
			return binary.LittleEndian.Uint32(d)
		}
		return uint32(0)
	case 9:
		if fixed(d, 8) {
			return int64(binary.LittleEndian.Uint64(d))
		}
		return int64(0)
	case 10:
		if fixed(d, 8) {
			return binary.LittleEndian.Uint64(d)
		}
		return uint64(0)
	case 11:
		if fixed(d, 4) {
			return math.Float32frombits(binary.LittleEndian.Uint32(d))
		}
		return float32(0)
	case 12:
		if fixed(d, 8) {
			return math.Float64frombits(binary.LittleEndian.Uint64(d))
		}
		return float64(0)
	case 13:
		return string(d)
	case 14:
		return net.HardwareAddr(d)
	case 15:
		return net.IP(d)
	case 16:
		var t Timestamp
		if len(d) >= 12 {
			t.UnmarshalBinary(d)
		}
		return t
	case 17:
		if fixed(d, 8) {
			return time.Duration(binary.LittleEndian.Uint64(d))
		}
		return time.Duration(0)
	}
	return nil
}

func (ed EnumeratedData) String() string {
	switch v := ed.Interface().(type) {
	case []byte:
		return string(v)
	case bool:
		return strconv.FormatBool(v)
	case uint8, uint16, uint32, uint64, int8, int16, int32, int64:
		want := map[uint8]int{3: 1, 4: 1, 5: 2, 6: 2, 7: 4, 8: 4, 9: 8, 10: 8}[ed.evtype]
		if len(ed.data) != want {
			return ""
		}
		return fmt.Sprintf("%d", v)
	case float32:
		if len(ed.data) != 4 {
			return ""
		}
		return strconv.FormatFloat(float64(v), 'G', 12, 64)
	case float64:
		if len(ed.data) != 8 {
			return ""
		}
		return strconv.FormatFloat(v, 'G', 12, 64)
	case string:
		return v
	case net.HardwareAddr:
		return v.String()
	case net.IP:
		return v.String()
	case Timestamp:
		return v.String()
	case time.Duration:
		return v.String()
	}
	return ""
}

func (ed EnumeratedData) MarshalJSON() ([]byte, error) { return json.Marshal(ed.Interface()) }

func (ed *EnumeratedData) UnmarshalJSON(b []byte) error {
	var v interface{}
	if err := json.Unmarshal(b, &v); err != nil {
		return err
	}
	switch x := v.(type) {
	case bool:
		ed.evtype, ed.data = 2, []byte{0}
		if x {
			ed.data[0] = 1
		}
	case float64:
		ed.evtype, ed.data = 12, make([]byte, 8)
		binary.LittleEndian.PutUint64(ed.data, math.Float64bits(x))
	case string:
		if len(x) > 64503 {
			return errors.New("Enumerated Data string is too large")
		}
		ed.evtype, ed.data = 13, []byte(x)
	default:
		return errors.New("unknown native type")
	}
	return nil
}

type EnumeratedValue struct {
	Name  string
	Value EnumeratedData
}

type EVBlock struct {
	evs []EnumeratedValue
}

// The block's binary form: header (size u32, count u16, 0 u16), then each
// value: total, name length, data length (u16 each), code, 0, name, data.
func (eb EVBlock) GobEncode() ([]byte, error) {
	if len(eb.evs) == 0 {
		return nil, nil
	}
	var b bytes.Buffer
	b.Write(make([]byte, 8))
	for _, ev := range eb.evs {
		h := make([]byte, 8)
		binary.LittleEndian.PutUint16(h, uint16(8+len(ev.Name)+len(ev.Value.data)))
		binary.LittleEndian.PutUint16(h[2:], uint16(len(ev.Name)))
		binary.LittleEndian.PutUint16(h[4:], uint16(len(ev.Value.data)))
		h[6] = ev.Value.evtype
		b.Write(h)
		b.WriteString(ev.Name)
		b.Write(ev.Value.data)
	}
	out := b.Bytes()
	binary.LittleEndian.PutUint32(out, uint32(len(out)))
	binary.LittleEndian.PutUint16(out[4:], uint16(len(eb.evs)))
	return out, nil
}

func (eb *EVBlock) GobDecode(p []byte) error {
	eb.evs = nil
	if len(p) == 0 {
		return nil
	}
	if len(p) < 8 || int(binary.LittleEndian.Uint32(p)) != len(p) {
		return errors.New("bad block")
	}
	n := int(binary.LittleEndian.Uint16(p[4:]))
	off := 8
	for i := 0; i < n; i++ {
		if len(p)-off < 8 {
			return errors.New("bad value")
		}
		h := p[off:]
		nl, dl := int(binary.LittleEndian.Uint16(h[2:])), int(binary.LittleEndian.Uint16(h[4:]))
		if int(binary.LittleEndian.Uint16(h)) != 8+nl+dl || len(h) < 8+nl+dl {
			return errors.New("bad value")
		}
		eb.evs = append(eb.evs, EnumeratedValue{Name: string(h[8 : 8+nl]),
			Value: EnumeratedData{evtype: h[6], data: append([]byte(nil), h[8+nl:8+nl+dl]...)}})
		off += 8 + nl + dl
	}
	if off != len(p) {
		return errors.New("bad block size")
	}
	return nil
}

func (eb EVBlock) MarshalJSON() ([]byte, error) {
	if len(eb.evs) == 0 {
		return []byte("[]"), nil
	}
	return json.Marshal(eb.evs)
}

func (eb *EVBlock) UnmarshalJSON(b []byte) error {
	if len(b) == 0 {
		eb.evs = nil
		return nil
	}
	var evs []EnumeratedValue
	if err := json.Unmarshal(b, &evs); err != nil {
		return err
	}
	eb.evs = evs
	return nil
}

type EntryTag uint16

type Entry struct {
	TS   Timestamp
	SRC  net.IP
	Tag  EntryTag
	Data []byte
	EVB  EVBlock
}

func init() {
	gob.RegisterName("*entry.EVBlock", &EVBlock{})
	gob.RegisterName("*entry.Entry", &Entry{})
	gob.RegisterName("[]entry.Entry", []Entry{})
	gob.RegisterName("[]*entry.Entry", []*Entry{})
}

// Helpers for the oracle's descriptions.
func NewData(code uint8, data []byte) EnumeratedData { return EnumeratedData{data: data, evtype: code} }
func (ed EnumeratedData) Code() uint8                { return ed.evtype }
func (ed EnumeratedData) Bytes() []byte              { return ed.data }
func NewBlock(evs []EnumeratedValue) EVBlock         { return EVBlock{evs: evs} }
func (eb EVBlock) Values() []EnumeratedValue         { return eb.evs }
