\restrict k
SET standard_conforming_strings = on;
COPY public.t (a) FROM stdin;
a\\b	\N
\.
CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END;
SELECT $x$ ' $x$, E'\'', "q""", 1e5a$$ $$;
\unrestrict k
