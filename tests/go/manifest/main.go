// Command manifest is the independent peer of the manifest's stored and exchange forms: Go's
// encoding/gob decodes the exchange bytes and encoding/json writes the stored bytes again.
//
//	manifest GOBFILE JSONFILE   prints "name2id=map[..] entry=map[..]" and "stored=equal" or
//	                            "stored=differs" with Go's own bytes
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
)

type Manifest struct {
	Name2ID       map[string]string
	EntryTemplate map[string]string
}

func main() {
	g, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Println("error:", err)
		os.Exit(1)
	}
	var m Manifest
	if err := gob.NewDecoder(bytes.NewReader(g)).Decode(&m); err != nil {
		fmt.Println("error:", err)
		os.Exit(1)
	}
	fmt.Printf("name2id=%v entry=%v\n", m.Name2ID, m.EntryTemplate)
	stored, err := os.ReadFile(os.Args[2])
	if err != nil {
		fmt.Println("error:", err)
		os.Exit(1)
	}
	if m.Name2ID == nil {
		m.Name2ID = map[string]string{}
	}
	if m.EntryTemplate == nil {
		m.EntryTemplate = map[string]string{}
	}
	j, _ := json.Marshal(m)
	j = append(j, '\n')
	if bytes.Equal(j, stored) {
		fmt.Println("stored=equal")
	} else {
		fmt.Printf("stored=differs %s", j)
	}
}
