// Reads lines of a hex-encoded pattern and a hex-encoded name, separated by a blank, and
// prints for each whether Go's regexp finds the pattern anywhere in the name: "1", "0", or
// "ERR" and the compile error.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"regexp"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		parts := strings.SplitN(in.Text(), " ", 2)
		if len(parts) != 2 {
			fmt.Println("bad line")
			os.Exit(1)
		}
		p, err1 := hex.DecodeString(parts[0])
		n, err2 := hex.DecodeString(parts[1])
		if err1 != nil || err2 != nil {
			fmt.Println("bad hex")
			os.Exit(1)
		}
		re, err := regexp.Compile(string(p))
		if err != nil {
			fmt.Println("ERR " + err.Error())
			continue
		}
		if re.MatchString(string(n)) {
			fmt.Println("1")
		} else {
			fmt.Println("0")
		}
	}
}
