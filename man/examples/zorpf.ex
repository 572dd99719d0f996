$ zorpf CHECK; echo
(the six banner rows)
Keywords: 
INVOICE, MEETING, DEADLINE, URGENT
$ zorpf; echo $?
(the six banner rows)
  ARCHIVE.DAT \-\->  1 
  BILLING.TXT \-\->  1  1  3 
 MEETIN~1.TXT \-\->  2  2 
     TODO.TXT \-\->  4 
255
$ zorpf invoice names only
(the six banner rows)
  ARCHIVE.DAT \-\-> 
  BILLING.TXT \-\-> 
