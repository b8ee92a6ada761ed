// Reads one hex-encoded sample per line and prints the content type that net/http detects
// for it, one per line.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"net/http"
	"os"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		b, err := hex.DecodeString(in.Text())
		if err != nil {
			fmt.Println("bad hex:", err)
			os.Exit(1)
		}
		fmt.Println(http.DetectContentType(b))
	}
}
