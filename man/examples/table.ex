$ cat SCANTAB
invoice   bills sent to customers
meeting   minutes and agendas
deadline
urgent
BREAK \- everything below is ignored
notes
