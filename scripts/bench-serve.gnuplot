# Drawn by bench-serve.sh:
#   gnuplot -e "data='serve-bench.dat'; out='serve-bench.png'; subtitle='...'; subtitle2='...'" bench-serve.gnuplot
# data columns: label, nginx MB/s, qpk serve MB/s, nginx req/s, qpk serve req/s, ratio,
# the second nginx's MB/s.
set terminal pngcairo size 1200,660 font "Sans,11"
set output out
set title "Per-download packages on loopback: qpk serve against nginx's static file\n{/*0.8 ".subtitle."}\n{/*0.8 ".subtitle2."}"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "throughput (MB/s)"
set yrange [0:*]
set grid ytics
set key outside bottom center horizontal
set offsets 0, 0, graph 0.45, 0
plot data using 2:xtic(1) title "nginx, static file (sendfile)", \
     data using 3 title "qpk serve, stamped per request", \
     data using 7 title "the same nginx again (what identical servers give)", \
     data using ($0 - 0.25):2:(sprintf("%.4g req/s", $4)) with labels font ",9" rotate by 90 left offset 0,0.5 notitle, \
     data using ($0):3:(sprintf("%.4g req/s, %.3f x nginx", $5, $6)) with labels font ",9" rotate by 90 left offset 0,0.5 notitle, \
     data using ($0 + 0.25):7:(sprintf("%.3f x nginx", $7 / $2)) with labels font ",9" rotate by 90 left offset 0,0.5 notitle
