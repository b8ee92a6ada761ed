// jsonfmt prints what Go's encoding/json and fmt make of the values described on stdin, one
// case per line, so that a test can compare our writer and formatter with them byte for byte.
//
// Input lines are JSON objects:
//
//	{"op":"json","v":D}          -> json.Marshal of the value
//	{"op":"fmt","f":HEX,"a":[D]} -> fmt.Sprintf of the format (hex of its bytes) with the values
//	{"op":"parse","f":HEX}       -> json.Unmarshal into an interface{}, then json.Marshal
//
// D describes a value: {"t":"nil"}, {"t":"bool","v":true}, {"t":"int","v":"-1"},
// {"t":"uint","v":"1"}, {"t":"float","v":HEX of the IEEE bits}, {"t":"str","v":HEX},
// {"t":"bytes","v":HEX}, {"t":"bytesnil"}, {"t":"time","s":"unix","n":"nsec","o":"offset",
// "z":HEX zone}, {"t":"list","v":[D]}, {"t":"map","v":[[K,V]]},
// {"t":"rec","f":[{"n":"Name","j":"json tag","o":omitempty,"ty":"int64","v":D}]}.
// Each output line is "OK " + hex of the result, or "ERR " + hex of the error text.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"reflect"
	"strconv"
	"time"
)

type desc struct {
	T string          `json:"t"`
	V json.RawMessage `json:"v"`
	S string          `json:"s"`
	N string          `json:"n"`
	O string          `json:"o"`
	Z string          `json:"z"`
	F []field         `json:"f"`
}

type field struct {
	N  string `json:"n"`
	J  string `json:"j"`
	O  bool   `json:"o"`
	Ty string `json:"ty"`
	V  desc   `json:"v"`
}

func unhex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func text(raw json.RawMessage) string {
	var s string
	if err := json.Unmarshal(raw, &s); err != nil {
		panic(err)
	}
	return s
}

func build(d desc) interface{} {
	switch d.T {
	case "nil":
		return nil
	case "bool":
		var b bool
		json.Unmarshal(d.V, &b)
		return b
	case "int":
		n, _ := strconv.ParseInt(text(d.V), 10, 64)
		return int(n)
	case "uint":
		n, _ := strconv.ParseUint(text(d.V), 10, 64)
		return uint(n)
	case "float":
		n, _ := strconv.ParseUint(text(d.V), 16, 64)
		return math.Float64frombits(n)
	case "str":
		return unhex(text(d.V))
	case "bytes":
		return []byte(unhex(text(d.V)))
	case "bytesnil":
		return []byte(nil)
	case "time":
		s, _ := strconv.ParseInt(d.S, 10, 64)
		n, _ := strconv.ParseInt(d.N, 10, 64)
		o, _ := strconv.Atoi(d.O)
		z := unhex(d.Z)
		loc := time.UTC
		if z != "" || o != 0 {
			loc = time.FixedZone(z, o)
		}
		return time.Unix(s, n).In(loc)
	case "list":
		var items []desc
		json.Unmarshal(d.V, &items)
		out := []interface{}{}
		for _, it := range items {
			out = append(out, build(it))
		}
		return out
	case "map":
		var pairs [][2]desc
		json.Unmarshal(d.V, &pairs)
		allText, allInt, allUint := true, true, true
		for _, p := range pairs {
			allText = allText && p[0].T == "str"
			allInt = allInt && p[0].T == "int"
			allUint = allUint && p[0].T == "uint"
		}
		switch {
		case allText:
			m := map[string]interface{}{}
			for _, p := range pairs {
				m[build(p[0]).(string)] = build(p[1])
			}
			return m
		case allInt:
			m := map[int]interface{}{}
			for _, p := range pairs {
				m[build(p[0]).(int)] = build(p[1])
			}
			return m
		case allUint:
			m := map[uint]interface{}{}
			for _, p := range pairs {
				m[build(p[0]).(uint)] = build(p[1])
			}
			return m
		default:
			m := map[interface{}]interface{}{}
			for _, p := range pairs {
				m[build(p[0])] = build(p[1])
			}
			return m
		}
	case "rec":
		return record(d).Interface()
	}
	panic("unknown kind " + d.T)
}

var types = map[string]reflect.Type{
	"int64":   reflect.TypeOf(int64(0)),
	"uint64":  reflect.TypeOf(uint64(0)),
	"float64": reflect.TypeOf(float64(0)),
	"float32": reflect.TypeOf(float32(0)),
	"string":  reflect.TypeOf(""),
	"bool":    reflect.TypeOf(false),
	"bytes":   reflect.TypeOf([]byte(nil)),
	"time":    reflect.TypeOf(time.Time{}),
	"[]int64": reflect.TypeOf([]int64(nil)),
	"any":     reflect.TypeOf((*interface{})(nil)).Elem(),
	"map":     reflect.TypeOf(map[string]interface{}(nil)),
}

func fieldValue(f field) reflect.Value {
	if f.Ty == "rec" {
		return record(f.V)
	}
	t := types[f.Ty]
	v := build(f.V)
	out := reflect.New(t).Elem()
	if v == nil {
		return out
	}
	switch f.Ty {
	case "[]int64":
		out = reflect.MakeSlice(t, 0, 0) // an empty list is an empty slice, not nil
		for _, e := range v.([]interface{}) {
			out = reflect.Append(out, reflect.ValueOf(int64(e.(int))))
		}
		return out
	case "map", "any":
		out.Set(reflect.ValueOf(v))
		return out
	}
	out.Set(reflect.ValueOf(v).Convert(t))
	return out
}

func record(d desc) reflect.Value {
	var fields []reflect.StructField
	var values []reflect.Value
	for _, f := range d.F {
		v := fieldValue(f)
		tag := f.J
		if f.O {
			tag += ",omitempty"
		}
		sf := reflect.StructField{Name: f.N, Type: v.Type()}
		if tag != "" {
			sf.Tag = reflect.StructTag(`json:"` + tag + `"`)
		}
		fields = append(fields, sf)
		values = append(values, v)
	}
	out := reflect.New(reflect.StructOf(fields)).Elem()
	for i, v := range values {
		out.Field(i).Set(v)
	}
	return out
}

type line struct {
	Op string `json:"op"`
	V  desc   `json:"v"`
	F  string `json:"f"`
	A  []desc `json:"a"`
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		var l line
		if err := json.Unmarshal(in.Bytes(), &l); err != nil {
			fmt.Fprintf(out, "ERR %x\n", "bad case: "+err.Error())
			continue
		}
		switch l.Op {
		case "json":
			b, err := json.Marshal(build(l.V))
			if err != nil {
				fmt.Fprintf(out, "ERR %x\n", err.Error())
			} else {
				fmt.Fprintf(out, "OK %x\n", b)
			}
		case "fmt":
			var args []interface{}
			for _, a := range l.A {
				args = append(args, build(a))
			}
			fmt.Fprintf(out, "OK %x\n", fmt.Sprintf(unhex(l.F), args...))
		case "parse":
			var v interface{}
			if err := json.Unmarshal([]byte(unhex(l.F)), &v); err != nil {
				fmt.Fprintf(out, "ERR %x\n", err.Error())
				continue
			}
			b, err := json.Marshal(v)
			if err != nil {
				fmt.Fprintf(out, "ERR %x\n", err.Error())
			} else {
				fmt.Fprintf(out, "OK %x\n", b)
			}
		default:
			fmt.Fprintf(out, "ERR %x\n", "unknown op "+l.Op)
		}
	}
}
