// Command identvar reads the node's variables as Go's own decoders do.
//
//	identvar gobtext   reads a gob stream of one string from standard input, prints it
//	identvar webuser   reads the JSON of a user record from standard input and prints it
//	                   written again by encoding/json
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"os"
)

type WebUser struct {
	Id       string     `json:"id"`
	Name     string     `json:"name"`
	Father   string     `json:"father"`
	Friends  []*WebUser `json:"friends"`
	Contacts []string   `json:"contacts"`
}

func main() {
	in, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Println("read:", err)
		os.Exit(1)
	}
	switch os.Args[1] {
	case "gobtext":
		var s string
		if err := gob.NewDecoder(bytes.NewReader(in)).Decode(&s); err != nil {
			fmt.Println("gob:", err)
			os.Exit(1)
		}
		fmt.Print(s)
	case "webuser":
		var u WebUser
		if err := json.Unmarshal(in, &u); err != nil {
			fmt.Println("json:", err)
			os.Exit(1)
		}
		out, _ := json.Marshal(u)
		fmt.Println(string(out))
	}
}
