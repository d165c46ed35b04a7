/*!40101 SET NAMES utf8mb4 */; SELECT `a``b` FROM t # hash comment;
SELECT "x\";y";