# The roff of the manual pages, after scdoc. No hyphenation anywhere (scdoc's .nh lasts only
# until the man macros' next paragraph, which restores their HY setting), and no line break
# after a hyphen, which groff allows even without hyphenation: a flag such as
# --power-cycle-at or a name such as yellow-blue stays whole on one line.
/^\.nh$/a\
.nr HY 0\
.cflags 0 -\\(hy
