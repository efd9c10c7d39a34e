#!/bin/sh
# Runs a probe for help2man: --version passes through unchanged; --help is the
# probe's own usage text in the shape help2man reads. The probe prints its
# version line, its description and its notice line first and "Usage:" on a
# line of its own; help2man expects "Usage: <synopsis>" (further synopses as
# "  or:  <synopsis>") followed by the description. The version and notice
# lines come again, from --version, in the page's header and COPYRIGHT section.
# Example lines are set apart by empty lines, one paragraph each.
set -eu
probe=$1
shift
if [ "$#" -eq 1 ] && [ "$1" = "--help" ]; then
    help=$("$probe" --help)
    printf '%s\n' "$help" | awk '
        BEGIN { state = "head"; synopses = 0 }
        state == "head" && NR == 1 && / \(quorvel\) v/ { next }
        state == "head" && /^Copyright / { next }
        state == "head" && /^Usage:$/ { state = "usage"; next }
        state == "head" { description[++lines] = $0; next }
        state == "usage" && /^  / {
            sub(/^ +/, "")
            print (synopses++ == 0 ? "Usage: " : "  or:  ") $0
            next
        }
        state == "usage" {
            for (i = 1; i <= lines; i++) print description[i]
            print ""
            state = "body"
        }
        /^[^ \t].*:$/ { examples = ($0 == "Examples:"); print; next }
        # One paragraph per example, or help2man runs them together.
        examples && NR > 1 && printed_example++ { print "" }
        { print }
    '
    exit 0
fi
exec "$probe" "$@"
