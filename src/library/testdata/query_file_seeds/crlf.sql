-- name: Daily
-- param: :limit INT = 100
select 1
