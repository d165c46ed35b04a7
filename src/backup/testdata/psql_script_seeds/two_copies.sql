COPY a FROM stdin; COPY b FROM stdin;
1
\.
2
\.
\connect -reuse-previous=on "dbname='x'"
