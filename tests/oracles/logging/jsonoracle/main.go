// Prints the JSON form of a few fixed self-ingest records, one per line, as
// this toolchain's encoding/json writes them.
package main

import (
	"encoding/json"
	"fmt"
	"net"
	"os"
	"time"
)

type RawEnumeratedValue struct {
	Type uint16
	Data []byte
}

type EnumeratedPair struct {
	Name     string
	Value    string             `json:"ValueStr"`
	RawValue RawEnumeratedValue `json:"Value"`
}

type StringTagEntry struct {
	TS         time.Time
	Tag        string
	SRC        net.IP
	Data       []byte
	Enumerated []EnumeratedPair
}

func main() {
	fixtures := []StringTagEntry{
		{},
		{
			TS:   time.Unix(1700000000, 123456789).In(time.FixedZone("X", 3600)),
			Tag:  "self<ingest>&",
			SRC:  net.IPv4(10, 0, 0, 1),
			Data: []byte("line \"q\"\n\x01\xff\t\\"),
			Enumerated: []EnumeratedPair{
				{Name: "k", Value: "v\u2028\xfe", RawValue: RawEnumeratedValue{Type: 3, Data: []byte{0, 1, 2, 250}}},
				{Name: "e", Value: "", RawValue: RawEnumeratedValue{Type: 0}},
			},
		},
		{
			TS:   time.Unix(0, 0).UTC(),
			Tag:  "t",
			SRC:  net.ParseIP("2001:db8::1"),
			Data: []byte("ab"),
		},
		{
			TS:   time.Unix(1, 500).In(time.FixedZone("Y", -(3*3600 + 1800))),
			SRC:  net.IP{192, 168, 1, 2},
			Data: []byte("abcd"),
		},
	}
	for _, f := range fixtures {
		b, err := json.Marshal(f)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(string(b))
	}
}
