// Command gobcheck is the independent peer of our binary record encoding: Go's own
// encoding/gob writes and reads a table of cases.
//
//	gobcheck gen NAME    writes the case's stream to standard output
//	gobcheck check NAME  reads a stream from standard input into the case's types and prints
//	                     "ok" and the values, or "mismatch" with what was expected
//
// One process per case, so that type numbers start afresh as they do in a new process.
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"io"
	"math"
	"math/big"
	"os"
	"reflect"
	"sort"
	"strings"
	"time"
)

type FVPair struct {
	Field []byte
	Value []byte
}

type BaseSignInfoV1 struct {
	Signature  []byte
	SignerID   string
	SignerInfo []byte
	KeyType    string
	Version    uint8
}

type BaseSignInfo struct{ BaseSignInfoV1 BaseSignInfoV1 }

type SignInfo struct {
	BaseSignInfo BaseSignInfo
	Data         string
}

type baseMan struct {
	Id       string
	Contacts []string
	Name     string
	Father   string
	Factor   int16
	Last     time.Time
	Meno     string
	Type     uint16
	Node     []string
}

type SodiumKeyPair struct{ Sk, Pk []byte }

type InviteInfo struct {
	ID    string
	Addrs []string
	Gift  string
}

type PPT struct {
	ID       string
	Type     uint8
	Validity time.Time
	Sign     string
}

type Times struct{ UTC, Zoned, Zero time.Time }

type Bigs struct{ Pos, Neg, Zero, Nil *big.Int }

type Inner struct {
	N int64
	S string
}

type Nested struct {
	In   Inner
	List []Inner
	M    map[string]Inner
}

type ZeroRec struct {
	A int64
	B string
	C []byte
	D []string
	E map[string]int64
	F bool
	G float64
	T time.Time
	P *Inner
	I any
	R Inner
}

type Empty struct{}

type Numbers struct {
	I8  int8
	I16 int16
	I32 int32
	I64 int64
	U8  uint8
	U16 uint16
	U32 uint32
	U64 uint64
	F32 float32
	F64 float64
	Bt  bool
	Arr [2]string
}

type Tree struct {
	V    int64
	Kids []Tree
}

type Holder struct {
	Name string
	Any  any
}

type testCase struct {
	values []any        // written in order on one stream
	fresh  func() []any // pointers to decode into, one per value
}

var (
	when  = time.Date(2024, 5, 6, 7, 8, 9, 123456789, time.UTC)
	zoned = when.In(time.FixedZone("X", 2*3600))
	west  = when.In(time.FixedZone("W", -(5*3600 + 30*60)))
)

func one(v any) testCase {
	t := reflect.TypeOf(v)
	return testCase{[]any{v}, func() []any { return []any{reflect.New(t).Interface()} }}
}

var cases = map[string]testCase{
	"text":      one("abc"),
	"int":       one(int64(-65)),
	"uint":      one(uint64(math.MaxUint64)),
	"float":     one(17.0),
	"bytes":     one([]byte{0, 1, 2, 255}),
	"hashes":    one([][]byte{{1, 2}, {}, {3}}),
	"texts":     one([]string{"a", "", "b"}),
	"fvpair":    one(FVPair{[]byte("k"), []byte("v")}),
	"fvpair0":   one(FVPair{nil, []byte("v")}),
	"fvpairnil": one(FVPair{}),
	"signinfo": one(SignInfo{BaseSignInfo{BaseSignInfoV1{[]byte("sig"), "signer", []byte("info"),
		"ed25519", 1}}, "payload"}),
	"baseman": one(baseMan{"uid", []string{"c1", "c2"}, "name", "", -3, zoned, "meno", 2,
		[]string{"n1"}}),
	"invite":  one(InviteInfo{"inv", []string{"127.0.0.1:1", "h:2"}, "gift"}),
	"ppt":     one(PPT{ID: "token-id"}),
	"times":   one(Times{UTC: when, Zoned: west}),
	"time":    one(zoned),
	"bigs":    one(Bigs{big.NewInt(0).Lsh(big.NewInt(1), 70), big.NewInt(-256), big.NewInt(0), nil}),
	"bigtop":  one(big.NewInt(-12345)),
	"biglist": one([]*big.Int{big.NewInt(1), big.NewInt(-1)}),
	"nested":  one(Nested{Inner{1, "a"}, []Inner{{2, "b"}, {}}, map[string]Inner{"k": {3, "c"}}}),
	"zero":    one(ZeroRec{}),
	"empty":   one(Empty{}),
	"numbers": one(Numbers{-128, -32768, math.MinInt32, math.MinInt64, 255, 65535, math.MaxUint32,
		math.MaxUint64, 1.5, -0.1, true, [2]string{"x", ""}}),
	"anymap": one(map[string]any{"n": 3, "s": "x", "f": 2.5, "b": true,
		"l": []any{1, "two", nil}, "m": map[string]any{"k": []byte{1, 2}}, "u": uint(7)}),
	"anymap1": one(map[string]any{"l": []any{1, "two"}}),
	"holder":  one(Holder{"h", Inner{5, "i"}}),
	"holder2": one(Holder{"h", []any{Inner{6, "j"}, "t", map[string]any{"x": Inner{7, ""}}}}),
	"keytext": {[]any{"SodiumKeyPair", SodiumKeyPair{[]byte{1, 2, 3}, []byte{4, 5}}},
		func() []any { return []any{new(string), new(SodiumKeyPair)} }},
	"intmap": one(map[int64]string{7: "seven"}),
	"tree":   one(Tree{1, []Tree{{2, nil}, {3, []Tree{{4, nil}}}}}),
}

func init() {
	gob.Register([]any{})
	gob.Register(map[string]any{})
	gob.Register(map[int]any{})
	gob.Register(map[any]any{})
	gob.Register(map[string]string{})
	gob.Register(map[int]string{})
	gob.Register(map[int]int{})
	gob.Register(map[int]int64{})
	gob.RegisterName("gob.Inner", Inner{})
}

// dump prints a value in one canonical form: times as instants with their offset, maps with
// sorted keys, nil and empty lists alike (the encoding does not tell them apart).
func dump(v reflect.Value) string {
	if !v.IsValid() {
		return "nil"
	}
	switch x := v.Interface().(type) {
	case time.Time:
		_, off := x.Zone()
		return fmt.Sprintf("time(%s%+d)", x.UTC().Format(time.RFC3339Nano), off)
	case *big.Int:
		if x == nil {
			return "nil"
		}
		return "big(" + x.String() + ")"
	case big.Int:
		return "big(" + x.String() + ")"
	}
	switch v.Kind() {
	case reflect.Pointer:
		if v.IsNil() {
			return "nil"
		}
		return dump(v.Elem())
	case reflect.Interface:
		if v.IsNil() {
			return "nil"
		}
		return fmt.Sprintf("%s:%s", v.Elem().Type(), dump(v.Elem()))
	case reflect.Struct:
		var parts []string
		for i := 0; i < v.NumField(); i++ {
			parts = append(parts, v.Type().Field(i).Name+"="+dump(v.Field(i)))
		}
		return "{" + strings.Join(parts, " ") + "}"
	case reflect.Slice, reflect.Array:
		if v.Type().Elem().Kind() == reflect.Uint8 && v.Kind() == reflect.Slice {
			return fmt.Sprintf("bytes%v", v.Bytes())
		}
		var parts []string
		for i := 0; i < v.Len(); i++ {
			parts = append(parts, dump(v.Index(i)))
		}
		return "[" + strings.Join(parts, " ") + "]"
	case reflect.Map:
		if v.IsNil() {
			return "nil"
		}
		var parts []string
		for _, k := range v.MapKeys() {
			parts = append(parts, dump(k)+":"+dump(v.MapIndex(k)))
		}
		sort.Strings(parts)
		return "map[" + strings.Join(parts, " ") + "]"
	case reflect.String:
		return fmt.Sprintf("%q", v.String())
	case reflect.Float32, reflect.Float64:
		return fmt.Sprintf("%v", v.Float())
	default:
		return fmt.Sprintf("%v", v.Interface())
	}
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(2)
}

func main() {
	if len(os.Args) != 3 {
		fail("usage: gobcheck gen|check NAME")
	}
	c, ok := cases[os.Args[2]]
	if !ok {
		fail("no case %q", os.Args[2])
	}
	switch os.Args[1] {
	case "gen":
		var out bytes.Buffer
		enc := gob.NewEncoder(&out)
		for _, v := range c.values {
			if err := enc.Encode(v); err != nil {
				fail("encode: %v", err)
			}
		}
		os.Stdout.Write(out.Bytes())
	case "check":
		in, err := io.ReadAll(os.Stdin)
		if err != nil {
			fail("read: %v", err)
		}
		dec := gob.NewDecoder(bytes.NewReader(in))
		targets := c.fresh()
		var got, want []string
		for i, p := range targets {
			if err := dec.Decode(p); err != nil {
				fmt.Printf("error: value %d: %v\n", i, err)
				return
			}
			got = append(got, dump(reflect.ValueOf(p).Elem()))
			want = append(want, dump(reflect.ValueOf(c.values[i])))
		}
		if err := dec.Decode(new(any)); err != io.EOF {
			fmt.Printf("error: more after the values: %v\n", err)
			return
		}
		if strings.Join(got, "\n") != strings.Join(want, "\n") {
			fmt.Printf("mismatch\nwant: %s\ngot:  %s\n", strings.Join(want, " | "), strings.Join(got, " | "))
			return
		}
		fmt.Printf("ok %s\n", strings.Join(got, " | "))
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
