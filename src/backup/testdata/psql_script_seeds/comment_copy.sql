/* /* nested */ COPY t FROM stdin; */
\! touch M
