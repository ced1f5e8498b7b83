# Writes a multi-page PostScript document to standard output: `pages` pages
# (default 240) of justified-looking text lines, a header, a footer and a
# little vector art on each. Deterministic: a fixed multiplicative congruential
# generator picks the words, so every run gives the same bytes.
# Park-Miller: every product stays below 2^53, exact in any awk's doubles.
function rnd() { seed = (seed * 16807) % 2147483647; return seed }
function word() { return words[1 + rnd() % nwords] }
BEGIN {
    if (pages == "") pages = 240
    seed = 20261222
    nwords = split("print channel engine bridge spool frame session desktop client page document " \
                   "queue status reply driver paper tray duplex colour proof margin column header footer " \
                   "invoice ledger report summary quarter volume chapter section figure table index " \
                   "galvex virtual pipe server stream bytes order account customer delivery address", words, " ")
    print "%!PS-Adobe-3.0"
    print "%%Title: Galvex bridge demo print job"
    print "%%Creator: gendoc.awk"
    print "%%Pages: " pages
    print "%%DocumentData: Clean7Bit"
    print "%%EndComments"
    print "%%BeginProlog"
    print "/F { findfont exch scalefont setfont } bind def"
    print "/L { moveto show } bind def"
    print "/Box { newpath moveto dup 0 rlineto exch 0 exch rlineto neg 0 rlineto closepath stroke } bind def"
    print "%%EndProlog"
    for (p = 1; p <= pages; p++) {
        print "%%Page: " p " " p
        print "gsave"
        print "14 /Helvetica-Bold F"
        printf "(Galvex demo job - page %d of %d) 72 760 L\n", p, pages
        print "0.5 setlinewidth 72 750 moveto 540 750 lineto stroke"
        print "9 /Times-Roman F"
        y = 736
        for (l = 0; l < 62; l++) {
            line = ""
            while (length(line) < 88) line = line (line == "" ? "" : " ") word()
            printf "(%s) 72 %d L\n", line, y
            y -= 11
        }
        printf "%d %d 400 60 Box\n", 20 + rnd() % 40, 30 + rnd() % 30
        printf "(page %d) 290 40 L\n", p
        print "grestore"
        print "showpage"
    }
    print "%%Trailer"
    print "%%EOF"
}
