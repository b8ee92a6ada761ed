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

// A node read back from its stored text.
type Node struct {
	Type  int
	ID    string
	MacID string
	Name  string
	Size  int64
	Mode  uint32
	Time  time.Time
	Sons  []*Node
}

func parseNode(text string) (*Node, error) {
	dec := json.NewDecoder(strings.NewReader(text))
	var payload, ts string
	n := &Node{}
	for _, p := range []interface{}{&payload, &n.MacID, &n.Name, &n.Size, &n.Mode, &ts} {
		if err := dec.Decode(p); err != nil {
			return nil, err
		}
	}
	t, err := time.Parse(time.RFC3339Nano, ts)
	if err != nil {
		return nil, err
	}
	n.Time = t
	pd := json.NewDecoder(strings.NewReader(payload))
	if err := pd.Decode(&n.Type); err != nil {
		return nil, err
	}
	switch n.Type {
	case 0:
		var x interface{}
		err = pd.Decode(&x)
	case 1, 5:
		err = pd.Decode(&n.ID)
	case 2:
		var sons []string
		err = pd.Decode(&sons)
		for _, s := range sons {
			c, e := parseNode(s)
			if e != nil {
				return nil, e
			}
			n.Sons = append(n.Sons, c)
		}
	default:
		err = fmt.Errorf("bad node type %d", n.Type)
	}
	return n, err
}

func encodeNode(n *Node) string {
	s := strconv.Itoa(n.Type) + "\n"
	switch n.Type {
	case 1, 5:
		s += q(n.ID)
	case 2:
		parts := []string{}
		for _, c := range n.Sons {
			parts = append(parts, q(encodeNode(c)))
		}
		s += "[" + strings.Join(parts, ",") + "]"
	default:
		s += "null"
	}
	s += "\n"
	return q(s) + "\n" + q(n.MacID) + "\n" + q(n.Name) + "\n" + strconv.FormatInt(n.Size, 10) +
		"\n" + strconv.FormatUint(uint64(n.Mode), 10) + "\n" + q(n.Time.Format(time.RFC3339Nano)) + "\n"
}

// bench FILE ROUNDS: loads and saves the stored tree in FILE; prints load and save operations
// per second.
func bench(file string, rounds int) {
	b, err := os.ReadFile(file)
	if err != nil {
		panic(err)
	}
	var root *Node
	t0 := time.Now()
	for i := 0; i < rounds; i++ {
		var text string
		if err := json.Unmarshal(b, &text); err != nil {
			panic(err)
		}
		if root, err = parseNode(text); err != nil {
			panic(err)
		}
	}
	load := float64(rounds) / time.Since(t0).Seconds()
	var out string
	t0 = time.Now()
	for i := 0; i < rounds; i++ {
		out = q(encodeNode(root)) + "\n"
	}
	save := float64(rounds) / time.Since(t0).Seconds()
	if out != string(b) {
		panic("the saved text differs from the loaded one")
	}
	fmt.Printf("%f %f\n", load, save)
}

func main() {
	if len(os.Args) == 4 && os.Args[1] == "bench" {
		rounds, _ := strconv.Atoi(os.Args[3])
		bench(os.Args[2], rounds)
		return
	}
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
