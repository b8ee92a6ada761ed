// Checker for stored file trees: each input line is a JSON description of a node; the output
// line is the hex of the stored tree text, written with encoding/json string marshalling and
// the RFC 3339 time form.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"
)

type Desc struct {
	Type   int
	ID     string
	MacID  string
	Name   string // hex
	Size   int64
	Mode   uint32
	Unix   int64
	Nsec   int64
	Offset int
	Sons   []Desc
}

func q(s string) string {
	b, err := json.Marshal(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func payload(d Desc) string {
	s := strconv.Itoa(d.Type) + "\n"
	switch d.Type {
	case 1, 5:
		s += q(d.ID)
	case 2:
		parts := []string{}
		for _, c := range d.Sons {
			parts = append(parts, q(node(c)))
		}
		s += "[" + strings.Join(parts, ",") + "]"
	default:
		s += "null"
	}
	return s + "\n"
}

func node(d Desc) string {
	name, err := hex.DecodeString(d.Name)
	if err != nil {
		panic(err)
	}
	t := time.Unix(d.Unix, d.Nsec).In(time.FixedZone("", d.Offset))
	return q(payload(d)) + "\n" + q(d.MacID) + "\n" + q(string(name)) + "\n" +
		strconv.FormatInt(d.Size, 10) + "\n" + strconv.FormatUint(uint64(d.Mode), 10) + "\n" +
		q(t.Format(time.RFC3339Nano)) + "\n"
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	for in.Scan() {
		var d Desc
		if err := json.Unmarshal(in.Bytes(), &d); err != nil {
			fmt.Println("error", err)
			continue
		}
		fmt.Println(hex.EncodeToString([]byte(q(node(d)) + "\n")))
	}
}
