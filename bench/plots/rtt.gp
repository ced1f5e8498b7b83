# Distribution of round-trip times, drawn from a run's rtt.dat or reply.dat
# (one block per reader: time in ms and the fraction of round trips that
# took at most that long):
#   gnuplot -e "file='docs/bench/before/rtt.dat'; out='docs/bench/before/rtt.svg'" bench/plots/rtt.gp
# With base='OTHER_FILE' and the labels baselabel and label, an earlier run's
# distribution is drawn dashed beside it.
if (!exists("file") || !exists("out")) { print "set file and out"; exit status 2 }
set terminal svg size 900,520 dynamic enhanced font 'Helvetica,12' background rgb 'white'
set output out
set logscale x
set format x "%g"
set xlabel 'round trip, ms'
set ylabel 'fraction of round trips at most this long'
set yrange [0:1]
set key inside right bottom vertical Left reverse box opaque
set grid
if (!exists("title")) title = 'Round-trip distribution, all rounds together'
set title title
label = exists("label") ? label : ''
sfx = strlen(label) ? ' ('.label.')' : ''
stats file every ::1 nooutput
n = STATS_blocks
if (exists("base")) {
  stats base every ::1 nooutput
  nb = STATS_blocks
  plot for [i=0:n-1] file index i using 1:2 with lines lw 2 lc i+1 title columnheader(1).sfx, \
       for [i=0:nb-1] base index i using 1:2 with lines dt 2 lc i+1 title columnheader(1).' ('.baselabel.')'
} else {
  plot for [i=0:n-1] file index i using 1:2 with lines lw 2 lc i+1 title columnheader(1)
}
