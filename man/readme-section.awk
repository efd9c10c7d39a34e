# Turns one section of README.md into a section of a help2man include file, so
# that the manual pages show the README's own text and neither copy can drift:
# the part under the heading "## <heading>" up to the next heading of that
# level, made of the markdown that such a section uses: paragraphs, an indented
# code block, a bullet list (continued on lines indented by two blanks) and a
# table, of which each row becomes one tagged paragraph.
# Usage: awk -v heading="Threshold ranges" -v section="THRESHOLD RANGES" -f readme-section.awk README.md

# Backslashes written out, code spans in bold with their hyphens as minus signs.
function roff(text,    parts, count, i, out) {
    gsub(/\\/, "\\e", text)
    count = split(text, parts, "`")
    out = ""
    for (i = 1; i <= count; i++) {
        if (i % 2 == 0) {
            gsub(/-/, "\\-", parts[i])
            out = out "\\fB" parts[i] "\\fR"
        } else {
            out = out parts[i]
        }
    }
    return out
}

# A text line that roff or help2man would take for a request, a section or a
# pattern ([name], /pattern/) is guarded by a zero-width character.
function text_line(text) {
    if (text ~ /^[.'[\/]/)
        text = "\\&" text
    print text
}

function trim(text) {
    sub(/^[ \t]+/, "", text)
    sub(/[ \t]+$/, "", text)
    return text
}

function end_paragraph() {
    if (paragraph != "")
        text_line(roff(paragraph))
    paragraph = ""
}

function end_code() {
    if (in_code) {
        print ".fi"
        print ".RE"
    }
    in_code = 0
}

# A table row as a tagged paragraph: the first cell is the tag; the other cells
# that are not empty follow, each after its column's name, the last one after
# a colon; a row with one other cell shows that cell alone.
function table_row(line,    cells, count, i, body, filled, last) {
    count = split(line, cells, "|")
    filled = 0
    for (i = 3; i < count; i++)
        if (trim(cells[i]) != "") {
            filled++
            last = i
        }
    body = ""
    for (i = 3; i < count; i++) {
        if (trim(cells[i]) == "")
            continue
        if (filled == 1)
            body = trim(cells[i])
        else if (i == last)
            body = body ": " columns[i] " " trim(cells[i])
        else
            body = body (body == "" ? "" : ", ") columns[i] " " trim(cells[i])
    }
    # A width of its own: the bullets before the table leave theirs behind.
    print ".TP 11"
    text_line(roff(trim(cells[2])))
    text_line(roff(body))
}

$0 == "## " heading {
    inside = 1
    print "[" section "]"
    next
}
inside && /^#+ / { inside = 0 }
!inside { next }
# A note to the README's editors, on one line, is not part of the text.
/^<!--.*-->[ \t]*$/ { next }

/^[ \t]*$/ {
    end_paragraph()
    end_code()
    in_list = 0
    after_break = 1
    next
}
/^- / {
    end_paragraph()
    print ".IP \\(bu 2"
    paragraph = substr($0, 3)
    in_list = 1
    next
}
in_list && /^  / {
    paragraph = paragraph " " trim($0)
    next
}
/^    / {
    if (!in_code) {
        print ".PP"
        print ".RS"
        print ".nf"
        in_code = 1
    }
    code = substr($0, 5)
    gsub(/\\/, "\\e", code)
    text_line(code)
    next
}
/^\|/ {
    if (header_seen == 0) {
        count = split($0, names, "|")
        for (i = 2; i < count; i++)
            columns[i] = trim(names[i])
        header_seen = 1
    } else if ($0 !~ /^\|[-|: ]+\|$/) {
        table_row($0)
    }
    next
}
{
    if (paragraph == "") {
        if (printed_text)
            print ".PP"
        paragraph = trim($0)
    } else {
        paragraph = paragraph " " trim($0)
    }
    printed_text = 1
}
END {
    end_paragraph()
    end_code()
}
