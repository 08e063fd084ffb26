// Writes the reference outputs of the template cases (../tmpl_golden.json) with Go's
// text/template, so that the daemon's own engine is checked against it. Run: go run main.go
package main

import (
	"bytes"
	"encoding/json"
	"os"
	"strings"
	"text/template"
	"time"
)

type WakeupPayload struct {
	IdempotencyKey, EventClass, Title, Body, ActionHint, DeepLink string
	Tags                                                        []string
	Meta                                                        map[string]string
	TargetDID, SessionID, TaskID, PeerDID                       string
	SentAt                                                      time.Time
}

var payloads = map[string]WakeupPayload{
	"full": {
		IdempotencyKey: "k1", EventClass: "card.assigned", Title: "Fix it's \"bug\" $(x) `y`",
		Body: "line1\nline2", ActionHint: "review task", DeepLink: "velk://tasks/t1",
		Tags: []string{"a", "b", "c"}, Meta: map[string]string{"x": "1", "y": "two"},
		TargetDID: "did:key:zT", SessionID: "s1", TaskID: "t1", PeerDID: "did:key:zP",
		SentAt: time.Date(2026, 12, 17, 16, 13, 4, 500000000, time.UTC),
	},
	"bare": {
		IdempotencyKey: "k2", EventClass: "tick.1min", Title: "tick",
		SentAt: time.Date(2026, 1, 2, 3, 4, 5, 0, time.UTC),
	},
}

type tcase struct {
	Name, Template string
	MissingZero    bool
}

type result struct {
	Name        string `json:"name"`
	Template    string `json:"template"`
	Payload     string `json:"payload"`
	MissingZero bool   `json:"missing_zero"`
	Output      string `json:"output"`
	Error       bool   `json:"error"`
}

func main() {
	prompt, _ := os.ReadFile("../default_prompt.tmpl")
	cases := []tcase{
		{"default_prompt", strings.TrimSuffix(string(prompt), "\n"), false},
		{"meta_missing_zero", "[{{.Meta.missing}}|{{.Meta.x}}]", true},
		{"meta_missing_default", "[{{.Meta.missing}}|{{.Meta.x}}]", false},
		{"if_else", "{{if .TaskID}}T={{.TaskID}}{{else}}none{{end}}", true},
		{"range_two", "{{range $i, $t := .Tags}}{{if $i}}, {{end}}{{$i}}={{$t}}{{end}}", true},
		{"trim", "a  {{- .Title -}}  b\n  {{- .EventClass}}\n\n {{- .TaskID -}} \n", true},
		{"trim_only", "x \n {{- .EventClass -}} \n y", true},
		{"unknown_field", "{{.Nope}}", true},
		{"print_kinds", "{{.Tags}} {{.Meta}} {{.SentAt}}", true},
		{"range_dot_else", "{{range .Tags}}[{{.}}]{{else}}empty{{end}}", true},
		{"range_map", "{{range $k, $v := .Meta}}{{$k}}={{$v}};{{end}}", true},
		{"comments", "{{/* comment */}}x{{- /* c2 */ -}} y", true},
		{"if_meta", "{{if .Meta.x}}yes{{end}}{{if .Meta.zz}}no{{end}}", true},
		{"field_of_string", "{{.Title.Foo}}", true},
		{"root_var", "{{$.EventClass}}{{range .Tags}}{{$.TaskID}}{{end}}", true},
		{"exec_style", "printf '%s\\n' {{.Title}} {{.Body}}", true},
		{"range_one_var", "{{range $t := .Tags}}<{{$t}}>{{end}}", true},
	}
	var out []result
	for _, c := range cases {
		for _, pn := range []string{"full", "bare"} {
			r := result{Name: c.Name, Template: c.Template, Payload: pn, MissingZero: c.MissingZero}
			t := template.New("exec")
			if c.MissingZero {
				t = t.Option("missingkey=zero")
			}
			t, err := t.Parse(c.Template)
			if err == nil {
				var b bytes.Buffer
				err = t.Execute(&b, payloads[pn])
				r.Output = b.String()
			}
			if err != nil {
				r.Error = true
				r.Output = ""
			}
			out = append(out, r)
		}
	}
	f, _ := os.Create("../tmpl_golden.json")
	enc := json.NewEncoder(f)
	enc.SetEscapeHTML(false)
	enc.SetIndent("", "  ")
	enc.Encode(out)
	f.Close()
}
