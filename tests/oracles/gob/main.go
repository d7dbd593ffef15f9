// The platform's object encoding as an oracle: "encode" writes a stream of
// values of every kind the system uses to stdout and their canonical JSON to
// the file named by the second argument; "decode" reads such a stream (the
// same sequence of types) from stdin and prints the canonical JSON of what it
// decoded. Canonical JSON: records as objects of their fields (fields whose
// name ends in "Only" left out), byte slices as hex text, times as
// {unix, nsec, off, utc}, interface values as {type, value}, nil slices and
// maps as empty ones. "rpc" serves the Arith methods below with net/rpc on a
// loopback port, which it prints; it ends when its standard input closes.
package main

import (
	"bufio"
	"encoding/gob"
	"errors"
	"io"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"net"
	"net/rpc"
	"os"
	"reflect"
	"sort"
	"strings"
	"time"
)

type Inner struct {
	Name string
	Vals []int
	When time.Time
}

type Empty struct{}

type Everything struct {
	B      bool
	I      int
	I8     int8
	I16    int16
	I32    int32
	I64    int64
	U      uint
	U8     uint8
	U16    uint16
	U32    uint32
	U64    uint64
	F32    float32
	F64    float64
	C      complex128
	S      string
	Bytes  []byte
	IP     net.IP
	TS     time.Time
	TSWest time.Time
	TSUTC  time.Time
	TSOff0 time.Time
	TSSec  time.Time
	TSZero time.Time
	Dur    time.Duration
	Strs   []string
	Ints   []int
	Bools  []bool
	Arr    [3]int
	BArr   [4]byte
	M      map[string]int
	MI     map[int]string
	MS     map[string]Inner
	In     Inner
	Ins    []Inner
	Ptr    *Inner
	NilPtr *Inner
	Nested [][]string
	E      Empty
	A1     interface{}
	A2     interface{}
	A3     interface{}
	A4     interface{}
	A5     interface{}
	ANil   interface{}
	Anys   []interface{}
	GoOnly map[string][]Inner
}

func init() {
	gob.Register(Inner{})
	gob.Register([]interface{}{})
	gob.Register(map[string]interface{}{})
}

func values() []interface{} {
	ist := time.FixedZone("", 5*3600+30*60)
	west := time.FixedZone("", -7*3600)
	sec := time.FixedZone("", 3600+15)
	off0 := time.FixedZone("X", 0)
	inner := Inner{Name: "inner", Vals: []int{1, -2, 300000}, When: time.Date(2021, 3, 4, 5, 6, 7, 8, west)}
	e1 := Everything{
		B: true, I: -1234567, I8: -128, I16: 32767, I32: -2147483648, I64: math.MinInt64,
		U: 1 << 40, U8: 255, U16: 8081, U32: 0x5441524E, U64: math.MaxUint64,
		F32: 1.1, F64: -17.25e100, C: complex(1.5, -2.5),
		S: "text with ünïcode and \x00 nul", Bytes: []byte{0, 1, 2, 0xff}, IP: net.ParseIP("10.0.0.1"),
		TS:     time.Date(2024, 2, 29, 23, 59, 59, 999999999, ist),
		TSWest: time.Date(1999, 12, 31, 17, 0, 0, 1, west),
		TSUTC:  time.Date(2026, 9, 30, 0, 0, 0, 0, time.UTC),
		TSOff0: time.Date(2000, 1, 1, 0, 0, 0, 0, off0),
		TSSec:  time.Date(2010, 6, 7, 8, 9, 10, 11, sec),
		Dur:    -90 * time.Second,
		Strs:   []string{"a", "", "c"}, Ints: []int{0, 1, -1, 1 << 50}, Bools: []bool{true, false, true},
		Arr: [3]int{0, 0, 7}, BArr: [4]byte{1, 2, 3, 4},
		M: map[string]int{"one": 1, "zero": 0}, MI: map[int]string{-5: "minus five", 9: ""},
		MS:     map[string]Inner{"k": inner},
		In:     inner,
		Ins:    []Inner{inner, {}, {Name: "second"}},
		Ptr:    &Inner{Name: "pointed"},
		Nested: [][]string{{"x", "y"}, {}, {"z"}},
		A1:     42,
		A2:     "str",
		A3:     []interface{}{int64(-3), "s", Inner{Name: "in interface"}, []interface{}{map[string]interface{}{"deep": 1.5}}},
		A4:     map[string]interface{}{"n": nil, "f": 2.5, "l": []string{"p", "q"}, "u": uint16(7)},
		A5:     Inner{Name: "registered"},
		Anys:   []interface{}{true, nil, uint(5), []byte("bytes"), []int{4, 5}},
		GoOnly: map[string][]Inner{"x": {inner}},
	}
	e2 := Everything{I: 1, In: Inner{Name: "only a name"}}
	return []interface{}{
		e1,
		e2,
		7,
		"top-level text",
		[]Inner{inner, {Name: "b"}},
		map[string]interface{}{"a": 1, "b": []interface{}{"c", 2.0}},
		Inner{},
		[]interface{}{int32(3), Inner{Name: "late type"}},
		time.Date(2001, 2, 3, 4, 5, 6, 7, ist),
		[]byte{9, 8, 7},
		true,
		Everything{},
	}
}

// Holders for the "decode" mode, in the order of values().
func holders() []interface{} {
	return []interface{}{
		new(Everything), new(Everything), new(int), new(string), new([]Inner),
		new(map[string]interface{}), new(Inner), new([]interface{}), new(time.Time),
		new([]byte), new(bool), new(Everything),
	}
}

func gobName(t reflect.Type) string {
	if t.Name() != "" && t.PkgPath() != "" {
		return t.PkgPath() + "." + t.Name()
	}
	return t.String()
}

func canon(v reflect.Value) interface{} {
	if !v.IsValid() {
		return nil
	}
	if t, ok := v.Interface().(time.Time); ok {
		_, off := t.Zone()
		return map[string]interface{}{"unix": t.Unix(), "nsec": t.Nanosecond(), "off": off, "utc": t.Location() == time.UTC}
	}
	switch v.Kind() {
	case reflect.Interface:
		if v.IsNil() {
			return nil
		}
		return map[string]interface{}{"type": gobName(v.Elem().Type()), "value": canon(v.Elem())}
	case reflect.Pointer:
		if v.IsNil() {
			return nil
		}
		return canon(v.Elem())
	case reflect.Struct:
		m := map[string]interface{}{}
		for i := 0; i < v.NumField(); i++ {
			name := v.Type().Field(i).Name
			if strings.HasSuffix(name, "Only") {
				continue
			}
			m[name] = canon(v.Field(i))
		}
		return m
	case reflect.Slice:
		if v.Type().Elem().Kind() == reflect.Uint8 {
			return hex.EncodeToString(v.Bytes())
		}
		fallthrough
	case reflect.Array:
		l := []interface{}{}
		for i := 0; i < v.Len(); i++ {
			l = append(l, canon(v.Index(i)))
		}
		return l
	case reflect.Map:
		m := map[string]interface{}{}
		keys := v.MapKeys()
		sort.Slice(keys, func(i, j int) bool { return fmt.Sprint(keys[i]) < fmt.Sprint(keys[j]) })
		for _, k := range keys {
			m[fmt.Sprint(k.Interface())] = canon(v.MapIndex(k))
		}
		return m
	case reflect.Complex64, reflect.Complex128:
		c := v.Complex()
		return []interface{}{real(c), imag(c)}
	case reflect.Float32, reflect.Float64:
		return v.Float()
	default:
		return v.Interface()
	}
}

type Args struct{ A, B int }

type Arith struct{}

func (Arith) Add(a Args, r *int) error { *r = a.A + a.B; return nil }

func (Arith) Echo(s string, r *string) error { *r = s; return nil }

func (Arith) Fail(s string, r *string) error { return errors.New("bad argument: " + s) }

// Sleep waits ms milliseconds, then answers with ms.
func (Arith) Sleep(ms int, r *int) error { time.Sleep(time.Duration(ms) * time.Millisecond); *r = ms; return nil }

func (Arith) Inners(n int, r *[]Inner) error {
	for i := 0; i < n; i++ {
		*r = append(*r, Inner{Name: fmt.Sprint("n", i), Vals: []int{i}})
	}
	return nil
}

func serveRPC() {
	if err := rpc.Register(Arith{}); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().String())
	go func() {
		io.Copy(io.Discard, bufio.NewReader(os.Stdin))
		os.Exit(0)
	}()
	rpc.Accept(ln)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: oracle encode JSONFILE | decode")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "rpc":
		serveRPC()
	case "encode":
		enc := gob.NewEncoder(os.Stdout)
		var out []interface{}
		for _, v := range values() {
			if err := enc.Encode(v); err != nil {
				fmt.Fprintln(os.Stderr, "encode:", err)
				os.Exit(1)
			}
			out = append(out, canon(reflect.ValueOf(v)))
		}
		b, _ := json.Marshal(out)
		if err := os.WriteFile(os.Args[2], b, 0o644); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case "decode":
		dec := gob.NewDecoder(os.Stdin)
		var out []interface{}
		for i, h := range holders() {
			if err := dec.Decode(h); err != nil {
				fmt.Fprintf(os.Stderr, "decode value %d: %v\n", i, err)
				os.Exit(1)
			}
			out = append(out, canon(reflect.ValueOf(h)))
		}
		b, _ := json.Marshal(out)
		os.Stdout.Write(b)
	}
}
