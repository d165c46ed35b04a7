-- Pelmar database export — 2 table(s), 1 view(s)
-- Includes tables, primary keys, indexes, comments, the data (in foreign-key order), foreign keys and views.
-- Not included: sequences, user-defined types, functions, triggers, grants.

-- Data order: parent, child

SET NAMES utf8mb4;
SET time_zone = '+00:00';
SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO,STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION';
SET SESSION explicit_defaults_for_timestamp = 1;

CREATE TABLE `child` (
  `id` int(11) NOT NULL,
  `parent_id` int(11),
  `raw` varbinary(4),
  PRIMARY KEY (`id`),
  KEY `parent_id` (`parent_id`)
) DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci;

CREATE TABLE `parent` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `name` varchar(20) NOT NULL,
  PRIMARY KEY (`id`)
) DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci;

-- data: parent
INSERT INTO `parent` (`id`, `name`) VALUES
(1, 'it''s'),
(2, _utf8mb4 X'6261636b5c736c617368');

-- data: child
INSERT INTO `child` (`id`, `parent_id`, `raw`) VALUES
(1, 1, X'00ff'),
(2, 2, NULL);

-- foreign keys
ALTER TABLE `child` ADD CONSTRAINT `child_ibfk_1` FOREIGN KEY (`parent_id`) REFERENCES `parent` (`id`) ON DELETE RESTRICT ON UPDATE RESTRICT;

CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `named` AS select `c`.`id` AS `id`,`p`.`name` AS `name` from (`child` `c` join `parent` `p` on(`p`.`id` = `c`.`parent_id`));

