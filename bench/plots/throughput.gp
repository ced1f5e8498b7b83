# Throughput against frame size, drawn from a run's throughput-*.dat (one
# block per reader, its title on the block's first line):
#   gnuplot -e "dir='docs/bench/before'; out='docs/bench/before/throughput.svg'" bench/plots/throughput.gp
# With base='OTHER_DIR' and the labels baselabel and label, the readers of the
# earlier run OTHER_DIR are drawn dashed beside this run's.
if (!exists("dir") || !exists("out")) { print "set dir and out"; exit status 2 }
set terminal svg size 900,560 dynamic enhanced font 'Helvetica,12' background rgb 'white'
set output out
set logscale xy
set xrange [48:44000]
set xtics ("64" 64, "512" 512, "4096" 4096, "32767" 32767)
set format y "%g"
set xlabel 'payload bytes per frame (the host writes 64 KiB batches)'
set ylabel 'MB/s of payload: median, bars from min to max'
set key inside right bottom vertical Left reverse box opaque
set grid
set title 'Host to engine throughput'
label = exists("label") ? label : ''
sfx = strlen(label) ? ' ('.label.')' : ''
null = dir.'/throughput-null.dat'
sum = dir.'/throughput-checksum.dat'
stats null every ::1 nooutput
nn = STATS_blocks
ns = 0
if (system('test -s '.sum.' && echo y') eq 'y') { stats sum every ::1 nooutput; ns = STATS_blocks }
if (exists("base")) {
  bnull = base.'/throughput-null.dat'
  stats bnull every ::1 nooutput
  nb = STATS_blocks
  plot for [i=0:nn-1] null index i using 1:2:3:4 with yerrorlines lw 2 lc i+1 title columnheader(1).sfx, \
       for [i=0:nb-1] bnull index i using 1:2:3:4 with yerrorlines dt 2 lc i+1 title columnheader(1).' ('.baselabel.')'
} else {
  if (ns > 0) {
    plot for [i=0:nn-1] null index i using 1:2:3:4 with yerrorlines lw 2 lc i+1 title columnheader(1), \
         for [i=0:ns-1] sum index i using 1:2:3:4 with yerrorlines dt 2 lc i+nn+1 title columnheader(1)
  } else {
    plot for [i=0:nn-1] null index i using 1:2:3:4 with yerrorlines lw 2 lc i+1 title columnheader(1)
  }
}
