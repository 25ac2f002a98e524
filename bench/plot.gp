# The ratio of each figure to its baseline, with its target where it has one.
# usage: gnuplot -e "data='ratios.dat'; out='ratios.png'" plot.gp
set terminal pngcairo size 1400,800 font "sans,10"
set output out
set title "fieldkit against bare baselines (ratio = fieldkit / baseline; green: target met, red: missed, grey: no target)"
set style fill solid 0.85 noborder
set boxwidth 0.7
set grid ytics
set xtics rotate by -40 left noenhanced
set ytics nomirror
set yrange [0:*]
set bmargin 16
set rmargin 16
set key top left
unset colorbox
plot data using 1:2:4:xtic(5) with boxes lc rgb variable notitle, \
     data using 1:2:(sprintf("%.2f", $2)) with labels offset 0,-0.8 font ",9" tc rgb "white" notitle, \
     data using ($1-0.42):3:(0.84):(0) with vectors nohead lw 3 lc rgb "black" title "target", \
     1 with lines dt 2 lc rgb "gray40" title "ratio 1"
