$ mundavel CHECK; echo
Keywords: 
INVOICE, MEETING, DEADLINE, URGENT
$ mundavel; echo $?
  BILLING.TXT \-\->  1  1  3 
 MEETIN~1.TXT \-\->  2  2 
     TODO.TXT \-\->  4 
255
$ mundavel invoice
  BILLING.TXT \-\-> 
MONTHLY INVOICE RUN
THE INVOICE FOR MARCH WENT OUT LATE.
$ mundavel urgent names only
     TODO.TXT \-\-> 
