SELECT 1; -- trailing ; here
/* block /* nested; */ */ SELECT 'it''s; fine';
